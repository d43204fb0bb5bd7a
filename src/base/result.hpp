/*
 * Carries either a value or an error message back from a call that can fail. The general form
 * keeps both in one variant, where index 0 is the value and index 1 the error, and ok() reads that
 * index. The void form has no value to keep, so an empty optional means success. Callers need to
 * test ok() before they reach for value() or error().
 */
#pragma once
// Errors as values: a Result holds either a value or a readable message.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zevo {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    static Result fail(std::string message) { return Result(Error{std::move(message)}); }

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a failed Result std::get throws std::bad_variant_access, so check ok() first.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(data_).message; }
    Error take_error() && { return std::get<1>(std::move(data_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    static Result success() { return Result(); }
    static Result fail(std::string message) { return Result(Error{std::move(message)}); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Needs a failed Result: on success the optional is empty and dereferencing it is undefined
    // behaviour.
    const std::string& error() const { return error_->message; }
    Error take_error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zevo
