#pragma once
// A value or an error text: how every fallible function in this project reports failure.
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
