#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zolvik {

//! The failure of every server operation. Its text (what is shown or logged) is `message` alone; `cause`
//! keeps the underlying reason for debugging and is never shown to the person or logged.
struct ApiError {
    enum class Kind : std::uint8_t {
        //! The server answered with a status outside 200-299.
        Status,
        //! No usable answer: never sent, no connection, time-out, or an unreadable success body.
        Failure,
    };

    Kind kind = Kind::Failure;
    std::uint16_t status = 0;
    std::string message;
    std::string cause;

    static ApiError from_status(std::uint16_t status, std::string message) {
        return ApiError{Kind::Status, status, std::move(message), {}};
    }
    static ApiError failure(std::string message, std::string cause = {}) {
        return ApiError{Kind::Failure, 0, std::move(message), std::move(cause)};
    }

    const std::string& text() const { return message; }
    bool is_status() const { return kind == Kind::Status; }
    //! True for a `Status` error with exactly this status.
    bool has_status(std::uint16_t wanted) const { return kind == Kind::Status && status == wanted; }
};

//! A value or an `ApiError`.
template <class T>
class [[nodiscard]] ApiResult {
public:
    //! An empty failure. Exists for the runtime only, which needs a default value to pass along beside an
    //! escaped exception; no operation returns it.
    ApiResult() : data_(std::in_place_index<1>, ApiError{}) {}
    ApiResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    ApiResult(ApiError error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ApiError& error() const { return std::get<1>(data_); }
    ApiError take_error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, ApiError> data_;
};

//! Success without a value.
struct Done {};

}  // namespace zolvik
