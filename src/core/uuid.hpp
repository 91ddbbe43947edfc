#pragma once
// Random (version 4) UUIDs in their canonical text form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::uuid {

// 16 bytes from the operating system's random source with the version (0100) and variant
// (10) bits set.
std::array<std::uint8_t, 16> new_v4_bytes();

// 36 characters: 32 lower-case hex digits in byte order, hyphens after the 8th, 12th,
// 16th and 20th digit.
std::string to_string(const std::array<std::uint8_t, 16>& bytes);

// A fresh version-4 UUID as text, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string new_v4();

// `prefix` followed by a fresh UUID text: prefixed_id("agent-") -> "agent-0f8fad5b-...".
std::string prefixed_id(std::string_view prefix);

}  // namespace kelvo::uuid
