// The write-once slot in which a master module keeps its view: attached once by the framework,
// read by every operation that needs a sibling. Both misuses are programming errors.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/sync.h"

namespace varnok_kv::master {

template <class View>
class ViewSlot {
 public:
  // Panics "<module> view attached twice" on a second call.
  void attach(View view, std::string_view module) {
    if (!slot_.set(std::move(view))) varnok_framework::panic(fmt::format("{} view attached twice", module));
  }
  // Panics "<module> view accessed before attach_view" before the first attach.
  const View& get(std::string_view module) const {
    const View* view = slot_.get();
    if (view == nullptr) varnok_framework::panic(fmt::format("{} view accessed before attach_view", module));
    return *view;
  }

 private:
  varnok_framework::OnceCell<View> slot_;
};

}  // namespace varnok_kv::master
