#pragma once
// The error of the cryptographic module: a kind with a fixed lead text plus a
// detail, and a small result type that carries either a value or such an error.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace zevo::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for the functions that take byte views.
inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class CryptoErrorKind { Encrypt, Decrypt, InvalidFormat };

struct CryptoError {
    CryptoErrorKind kind;
    std::string detail;

    // "Encrypt error: …", "Decrypt error: …" or "Invalid format: …".
    std::string display() const {
        switch (kind) {
            case CryptoErrorKind::Encrypt: return "Encrypt error: " + detail;
            case CryptoErrorKind::Decrypt: return "Decrypt error: " + detail;
            case CryptoErrorKind::InvalidFormat: return "Invalid format: " + detail;
        }
        return detail;
    }

    static CryptoError encrypt(std::string d) { return {CryptoErrorKind::Encrypt, std::move(d)}; }
    static CryptoError decrypt(std::string d) { return {CryptoErrorKind::Decrypt, std::move(d)}; }
    static CryptoError invalid_format(std::string d) { return {CryptoErrorKind::InvalidFormat, std::move(d)}; }
};

template <class T>
class [[nodiscard]] CryptoResult {
public:
    CryptoResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    CryptoResult(CryptoError error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const CryptoError& error() const { return std::get<1>(data_); }

    // The project-wide result, with the error's display text as its message.
    Result<T> to_result() && {
        if (ok()) return Result<T>(std::get<0>(std::move(data_)));
        return Result<T>::fail(error().display());
    }

private:
    std::variant<T, CryptoError> data_;
};

template <>
class [[nodiscard]] CryptoResult<void> {
public:
    CryptoResult() = default;
    CryptoResult(CryptoError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const CryptoError& error() const { return error_; }

    Status to_result() const { return ok() ? Status::success() : Status::fail(error_.display()); }

private:
    CryptoError error_{CryptoErrorKind::InvalidFormat, {}};
    bool failed_ = false;
};

}  // namespace zevo::crypto
