#pragma once
// A visitor made of one lambda per alternative, for std::visit over the
// variant-shaped error types (and any other variant):
//
//   std::visit(base::Overloaded{
//                  [](const Timeout&) { return std::string("Response timeout"); },
//                  [](const Write& e) { return fmt::format("Error writing to device 0x{:X}", e.code); },
//              },
//              value);

namespace base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace base
