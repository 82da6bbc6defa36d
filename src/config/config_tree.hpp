#pragma once

#include <array>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "util/error.hpp"

namespace norvane::options {

/// The file extensions looked for, in the order they are tried within a directory.
inline constexpr std::array<std::string_view, 11> kConfigExtensions{
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

/// Parses a configuration text in the format its file extension names into one nested tree of
/// objects whose keys are lower-cased, so keys match without regard to letter case. Flat formats
/// (properties, dotenv, ini) give dotted keys ("postgres.dsn") and "[log.standart]" sections;
/// their values stay text. The root is always an object. hcl is reported as unsupported.
Result<boost::json::object> ParseConfigTree(std::string_view text, std::string_view extension);

}  // namespace norvane::options
