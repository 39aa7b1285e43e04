// Shared application state: each value is stored once under its type and
// looked up by type when a command needs it.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "result.hpp"

namespace tolvo::shell {

class SharedState {
 public:
  // A second value of a type already stored is a programming error: refused.
  template <class T>
  Status manage(std::shared_ptr<T> value) {
    const auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) {
      return Error{std::string("shared state already holds a value of type ") + typeid(T).name()};
    }
    return Ok{};
  }

  // The stored value, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tolvo::shell
