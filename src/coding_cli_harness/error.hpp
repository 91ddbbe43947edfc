/*
 * Pairs an error kind with a finished message and carries both as the failure side of CliResult.
 * Named factories build the message at once, so only its text survives from a wrapped error;
 * callers branch on kind() and show to_string(). Boost's result calls throw_exception_from_error
 * when value() is asked of a failed result.
 */
#pragma once
// The error of every coding-CLI harness operation; one fixed display text per variant, the
// wrapped vendor, isolator and mapper errors shown unchanged or behind a fixed prefix.
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "coding_cli_core/vendor_adapter.hpp"
#include "coding_cli_core/vendor_kind.hpp"
#include "coding_cli_isolator/isolator.hpp"

namespace kelvo::coding_cli {

class CodingCliError {
 public:
  // Gives kind Io with an empty text, from the member initialisers below.
  CodingCliError() = default;
  enum class Kind {
    UnknownVendor,
    VendorUnavailable,
    InvalidRequest,
    WorkdirMissing,
    SessionNotFound,
    Vendor,
    Isolator,
    Parse,
    Serialization,
    Io,
    Cancelled,
  };

  static CodingCliError unknown_vendor(const VendorKind& v) { return {Kind::UnknownVendor, "unknown vendor: " + v.text()}; }
  static CodingCliError vendor_unavailable(const VendorKind& v) {
    return {Kind::VendorUnavailable, "vendor not available locally: " + v.text()};
  }
  static CodingCliError invalid_request(std::string_view why) {
    return {Kind::InvalidRequest, "invalid request: " + std::string(why)};
  }
  static CodingCliError workdir_missing(std::string_view path) {
    return {Kind::WorkdirMissing, "workdir is missing or not a directory: " + std::string(path)};
  }
  static CodingCliError session_not_found(std::string_view id) {
    return {Kind::SessionNotFound, "session not found: " + std::string(id)};
  }
  static CodingCliError vendor(const VendorError& e) { return {Kind::Vendor, e.to_string()}; }
  static CodingCliError isolator(const IsolatorError& e) { return {Kind::Isolator, e.to_string()}; }
  // A mapper text of "bad json" is stored as "parse error: bad json".
  static CodingCliError parse(const MapperError& e) { return {Kind::Parse, "parse error: " + e.to_string()}; }
  static CodingCliError serialization(std::string_view e) {
    return {Kind::Serialization, "serialization error: " + std::string(e)};
  }
  static CodingCliError io(std::string_view e) { return {Kind::Io, "io error: " + std::string(e)}; }
  static CodingCliError cancelled() { return {Kind::Cancelled, "cancelled"}; }

  Kind kind() const noexcept { return kind_; }
  // The reference points into this object, so copy the text if it must outlive the error.
  const std::string& to_string() const noexcept { return text_; }

 private:
  // Not explicit on purpose: the factories return a braced {kind, text}, which an explicit
  // constructor would reject.
  CodingCliError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string text_;
};

// Boost finds this by argument-dependent lookup, so it must stay in the namespace of
// CodingCliError.
[[noreturn]] void throw_exception_from_error(const CodingCliError& e, const boost::source_location& loc);

template <class T>
using CliResult = boost::system::result<T, CodingCliError>;

}  // namespace kelvo::coding_cli
