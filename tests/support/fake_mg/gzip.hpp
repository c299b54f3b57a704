#pragma once
// gzip for the fake service: answers sent compressed, request bodies read back.

#include <optional>
#include <string>
#include <string_view>

namespace fake_mg {

std::string gzip(std::string_view data);
// None when `data` is not a complete gzip (or zlib) stream.
std::optional<std::string> gunzip(std::string_view data);

}  // namespace fake_mg
