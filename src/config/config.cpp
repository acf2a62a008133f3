#include "config/config.hpp"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "config/scalars.hpp"
#include "config/template.hpp"

// GCC 12 reports yaml-cpp's own node iterators as possibly uninitialised
// (a known false positive in the library's headers).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <yaml-cpp/yaml.h>

extern char** environ;

namespace tv::config {
namespace {

constexpr std::string_view kTemplateName = "vouchConfig";

// ---- YAML into the records ------------------------------------------------
//
// How fields are filled: unknown keys are
// ignored, a null value leaves a field as it is, plain scalars are resolved
// to bool/int/float/string, and every type mismatch or repeated key is
// collected into one "yaml: unmarshal errors:" report.

bool IsFloatText(std::string_view s) {
  if (s == ".inf" || s == "+.inf" || s == "-.inf" || s == ".Inf" || s == "+.Inf" || s == "-.Inf" || s == ".INF" ||
      s == "+.INF" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

struct Resolved {
  enum Kind { Null, Bool, Int, Float, Str } kind = Str;
  bool b = false;
  int64_t i = 0;
  bool intTooBig = false;  // an integer beyond int64
  double f = 0;
};

std::string StripUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

Resolved Resolve(const YAML::Node& n) {
  Resolved r;
  if (n.IsNull()) {
    r.kind = Resolved::Null;
    return r;
  }
  const std::string& tag = n.Tag();
  const std::string& v = n.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return r;  // quoted or tagged text
  bool plain = tag == "?" || tag.empty();
  if (plain || tag == "tag:yaml.org,2002:bool") {
    if (v == "true" || v == "True" || v == "TRUE") return r.kind = Resolved::Bool, r.b = true, r;
    if (v == "false" || v == "False" || v == "FALSE") return r.kind = Resolved::Bool, r.b = false, r;
  }
  if (plain || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    std::string digits = StripUnderscores(v);
    if (!digits.empty() && digits.find_first_not_of("+-0123456789abcdefoxABCDEFOX") == std::string::npos) {
      if (auto iv = ParseIntText(digits)) return r.kind = Resolved::Int, r.i = *iv, r;
      else if (iv.error().Message() == "value out of range" && digits[0] != '-')
        return r.kind = Resolved::Int, r.intTooBig = true, r;
    }
    if (IsFloatText(digits)) {
      r.kind = Resolved::Float;
      std::string t = digits;
      if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos || t.find("INF") != std::string::npos)
        r.f = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      else if (t.find_first_of("nN") != std::string::npos)
        r.f = NAN;
      else
        r.f = std::strtod(t.c_str(), nullptr);
      return r;
    }
  }
  return r;
}

std::string ShortTag(const YAML::Node& n, const Resolved& r) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  const std::string& tag = n.Tag();
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) return "!!" + tag.substr(kPrefix.size());
  if (tag != "?" && tag != "!" && !tag.empty()) return tag;
  switch (r.kind) {
    case Resolved::Null: return "!!null";
    case Resolved::Bool: return "!!bool";
    case Resolved::Int: return "!!int";
    case Resolved::Float: return "!!float";
    case Resolved::Str: return "!!str";
  }
  return "!!str";
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void TypeError(const YAML::Node& n, std::string_view into) {
    Resolved r = n.IsScalar() ? Resolve(n) : Resolved{};
    std::string value;
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      value = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
    }
    errors.push_back(Sprintf("line %d: cannot unmarshal %s%s into %s", Line(n), ShortTag(n, r), value, into));
  }

  void String(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "string");
    out = n.Scalar();
  }

  void Int(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "int64");
    Resolved r = Resolve(n);
    if (r.kind == Resolved::Int && !r.intTooBig) {
      out = r.i;
      return;
    }
    // Whole numbers written as floats ("5.0") are taken; fractions are not.
    if (r.kind == Resolved::Float && std::isfinite(r.f) && r.f == std::trunc(r.f) && r.f >= -9.2e18 &&
        r.f <= 9.2e18) {
      out = int64_t(r.f);
      return;
    }
    TypeError(n, "int64");
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "bool");
    Resolved r = Resolve(n);
    if (r.kind == Resolved::Bool) {
      out = r.b;
      return;
    }
    if (r.kind == Resolved::Str) {
      // YAML 1.1 booleans, accepted where a boolean is expected.
      static const std::string_view yes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static const std::string_view no[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      for (auto t : yes)
        if (n.Scalar() == t) return void(out = true);
      for (auto f : no)
        if (n.Scalar() == f) return void(out = false);
    }
    TypeError(n, "bool");
  }

  void Strings(const YAML::Node& n, std::optional<std::vector<std::string>>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    if (!n.IsSequence()) return TypeError(n, "[]string");
    std::vector<std::string> v;
    for (const auto& e : n) {
      if (e.IsNull()) continue;  // a null item adds nothing
      std::string s;
      size_t before = errors.size();
      String(e, s);
      if (errors.size() == before) v.push_back(std::move(s));
    }
    out = std::move(v);
  }

  // Calls field(key, value) for each pair of a mapping, after checking that
  // no key is given twice; a mapping with a repeated key is not used.
  template <class F>
  void Mapping(const YAML::Node& n, std::string_view into, F&& field) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, into);
    std::vector<std::pair<std::string, int>> seen;
    bool dup = false;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // A copy: the iterator hands out its key inside a temporary.
      const YAML::Node k = it->first;
      if (!k.IsScalar()) continue;
      for (const auto& [name, line] : seen) {
        if (name == k.Scalar()) {
          errors.push_back(Sprintf("line %d: mapping key %q already defined at line %d", Line(k), name, line));
          dup = true;
          break;
        }
      }
      seen.emplace_back(k.Scalar(), Line(k));
    }
    if (dup) return;
    for (auto it = n.begin(); it != n.end(); ++it)
      if (it->first.IsScalar()) field(it->first.Scalar(), it->second);
  }

 private:
  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }
};

void DecodeVouch(Decoder& d, const YAML::Node& n, vouch::ClientArguments& a) {
  d.Mapping(n, "utils.ClientArguments", [&](const std::string& k, const YAML::Node& v) {
    if (k == "current-certificate-path") d.String(v, a.CurrentCertificatePath);
    else if (k == "new-certificate-path") d.String(v, a.NewCertificatePath);
    else if (k == "token") d.String(v, a.Token);
    else if (k == "force-register") d.Bool(v, a.ForceRegister);
    else if (k == "force-renew") d.Bool(v, a.ForceRenew);
    else if (k == "http-timeout") d.Int(v, a.HTTPTimeout);
    else if (k == "retry-ms") d.Int(v, a.RetryMs);
    else if (k == "retry-max") d.Int(v, a.RetryMax);
    else if (k == "use-pkcs-12") d.Bool(v, a.UsePKCS12);
  });
}

void DecodeTunnel(Decoder& d, const YAML::Node& n, ReverseTunnel& t) {
  d.Mapping(n, "config.ReverseTunnel", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") d.String(v, t.Name);
    else if (k == "remote-host") d.String(v, t.RemoteHost);
    else if (k == "remote-port") d.Int(v, t.RemotePort);
    else if (k == "services") d.Strings(v, t.Services);
  });
}

Status DecodeYaml(std::string_view text, Config& c) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Sprintf("yaml: %s", e.what()));
  }
  Decoder d;
  try {
    d.Mapping(root, "config.Config", [&](const std::string& k, const YAML::Node& v) {
      if (k == "vouch") DecodeVouch(d, v, c.Vouch);
      else if (k == "http-proxy") d.String(v, c.HttpProxy);
      else if (k == "reverse-tunnel") DecodeTunnel(d, v, c.RevTunnel);
    });
  } catch (const std::exception& e) {
    return Fail(Sprintf("yaml: %s", e.what()));
  }
  if (d.errors.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errors) msg += "\n  " + e;
  return Fail(msg);
}

// "scheme://user:<redacted>@host" for a URL that carries a password; other
// texts unchanged.
std::string RedactURL(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The last "@" of the whole text, not of the authority alone: a password
  // written without percent-encoding may hold "/", "?" or "#". When in doubt
  // this hides too much (an "@" in a path), never too little.
  size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "<redacted>" + url.substr(at);
}

}  // namespace

Status Config::FromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return FromText(*text);
}

Status Config::FromText(std::string_view text) {
  auto tmpl = Template::Parse(std::string(kTemplateName), text);
  if (!tmpl) {
    log::Default()->Error().Msgf("parsing error: %s", tmpl.error());
    return Fail(tmpl.error());
  }
  // Expanding a variable cannot fail; the template allows nothing else.
  std::string expanded = tmpl->Execute(envToMap());
  return DecodeYaml(expanded, *this);
}

Json Config::ToJson(bool redact) const {
  Json v = Json::object();
  v["currentCertificatePath"] = Vouch.CurrentCertificatePath;
  v["newCertificatePath"] = Vouch.NewCertificatePath;
  v["token"] = redact ? std::string("<redacted>") : Vouch.Token;
  v["forceRegister"] = Vouch.ForceRegister;
  v["forceRenew"] = Vouch.ForceRenew;
  v["HTTPTimeout"] = Vouch.HTTPTimeout;
  v["retryMs"] = Vouch.RetryMs;
  v["retryMax"] = Vouch.RetryMax;
  v["usePKCS12"] = Vouch.UsePKCS12;

  Json t = Json::object();
  t["name"] = RevTunnel.Name;
  t["remoteHost"] = RevTunnel.RemoteHost;
  t["remotePort"] = RevTunnel.RemotePort;
  t["services"] = RevTunnel.Services ? Json(*RevTunnel.Services) : Json(nullptr);

  Json j = Json::object();
  j["vouch"] = std::move(v);
  if (!HttpProxy.empty()) j["httpProxy"] = redact ? RedactURL(HttpProxy) : HttpProxy;
  j["reverseTunnel"] = std::move(t);
  return j;
}

std::map<std::string, std::string> envToMap() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return out;
}

}  // namespace tv::config

#pragma GCC diagnostic pop
