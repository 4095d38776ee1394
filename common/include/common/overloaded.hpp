#pragma once
// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, v).

namespace zov_geyser_common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zov_geyser_common
