// Ownership of GLib and GObject values: one reference held by one holder and released with
// the function that belongs to its type, so no path forgets a release or releases twice.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tsn {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* value) const {
    Release(value);
  }
};

// A reference the holder owns: a GObject by default, otherwise anything with its own release.
template <typename T, auto Release = g_object_unref>
using Held = std::unique_ptr<T, ReleaseWith<Release>>;

using HeldText = Held<char, g_free>;
using HeldError = Held<GError, g_error_free>;

// Fills a holder through a C function's out parameter: out_param(error) in place of &error. The
// value is taken over when the call's full expression ends.
template <typename H>
class OutParam {
 public:
  explicit OutParam(H& holder) : holder_(holder) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { holder_.reset(raw_); }
  operator typename H::pointer *() { return &raw_; }

 private:
  H& holder_;
  typename H::pointer raw_ = nullptr;
};

template <typename H>
OutParam<H> out_param(H& holder) {
  return OutParam<H>(holder);
}

// A reference that copies of a callback share; the last copy to go releases it.
template <typename T, auto Release>
std::shared_ptr<T> share(Held<T, Release> held) {
  return std::shared_ptr<T>(std::move(held));
}

}  // namespace tsn
