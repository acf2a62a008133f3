// A move-only function object that takes and returns nothing, kept inside
// the object when it is small: a cancellation callback registered on every
// request then costs no allocation, where std::function allocates for a
// capture of more than 16 bytes or of anything not trivially copyable.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tv {

class Callback {
 public:
  Callback() noexcept = default;
  // Implicit, as std::function's: callers pass lambdas.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_v<D&>>>
  Callback(F&& f) {  // NOLINT(google-explicit-constructor)
    if constexpr (kFits<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
      ops_ = &kHeapOps<D>;
    }
  }
  Callback(Callback&& o) noexcept { take(o); }
  Callback& operator=(Callback&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }

 private:
  static constexpr size_t kInline = 32;
  template <class D>
  static constexpr bool kFits =
      sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;

  struct Ops {
    void (*call)(void*);
    void (*move)(void* to, void* from);  // and destroys from
    void (*destroy)(void*);
  };
  template <class D>
  static D* As(void* p) {
    return std::launder(static_cast<D*>(p));
  }
  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* p) { (*As<D>(p))(); },
      [](void* to, void* from) {
        ::new (to) D(std::move(*As<D>(from)));
        As<D>(from)->~D();
      },
      [](void* p) { As<D>(p)->~D(); },
  };
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* p) { (**As<D*>(p))(); },
      [](void* to, void* from) { ::new (to) D*(*As<D*>(from)); },
      [](void* p) { delete *As<D*>(p); },
  };

  void take(Callback& o) noexcept {
    if (!o.ops_) return;
    o.ops_->move(buf_, o.buf_);
    ops_ = std::exchange(o.ops_, nullptr);
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(buf_);
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace tv
