// The Kubernetes API's answers: the object of a success, the Status of a
// failure.
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "net/kube.hpp"

namespace tv::net {
namespace {

class StatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kubernetes"; }
  std::string message(int code) const override { return "HTTP status " + std::to_string(code); }
};
const StatusCategory& statusCategory() {
  static StatusCategory c;
  return c;
}

// The error for a failed call: the Status object's message when the server
// sent one.
Error statusError(int status, const std::string& body) {
  std::string message;
  auto j = Json::parse(body, nullptr, false);
  // Only a Status object of the expected shape is read: any other value
  // under these keys (a number for the kind, say) is no message.
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (const std::string* kind = text("kind"); kind && *kind == "Status") {
    if (const std::string* m = text("message")) message = *m;
  }
  if (message.empty()) {
    message = Sprintf("the server responded with status %d", status);
    if (!body.empty() && body.size() < 512) message += ": " + body;
  }
  if (status == 404) return Error::New(message, ErrorKind::NotFound);
  return Error::FromCode(std::error_code(status, statusCategory()), message);
}

}  // namespace

bool IsNotFound(const Error& e) { return e.Is(ErrorKind::NotFound); }
bool IsConflict(const Error& e) { return e.Code() == std::error_code(409, statusCategory()); }

std::string KubeObjectName(const Json& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  // A name that is not text is no name (value() would throw on it).
  auto it = obj["metadata"].find("name");
  return it != obj["metadata"].end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Json> DecodeKubeAnswer(int status, const std::string& text, std::string_view method, std::string_view path) {
  if (status < 200 || status > 299) return Fail(statusError(status, text));
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Sprintf("%s %s: the answer is not a JSON object", method, path));
  }
  return j;
}

}  // namespace tv::net
