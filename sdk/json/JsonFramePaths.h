#pragma once

// Names of the frame files of a JSON descriptor. The descriptor stores them
// as written by whoever made it: usually relative to the descriptor's own
// folder, sometimes absolute.

#include <cstdint>
#include <string>

namespace Kiv {
namespace JsonFramePaths {

// The path of a frame file named in the descriptor at `descriptor` (both
// UTF-8): a name with a root directory is taken as it is; any other name
// replaces the file-name part of the descriptor's path, so "a/b.tif" beside
// "/data/run.json" is "/data/a/b.tif". Beside a nameless descriptor the name
// stays relative to the working directory. A name holding a NUL character
// names no file (the file system would take the text before it):
// std::runtime_error.
std::string resolve(const std::string& descriptor, const std::string& name);

// True when the name stays inside the descriptor's folder: not empty, no
// NUL character, no root, no ".." component. Only such names are written,
// copied, moved or deleted; reading follows any name.
bool isConfined(const std::string& name);

// The name invented for component `component` (from 0) of frame `frame`
// (from 0) when a descriptor is written: "seq", the frame number from 1, "_c",
// the component number from 1, ".tif". The frame number has at least
// max(3, floor(log10(frames + 1))) digits and the component number at least
// floor(log10(components + 1)), zero-filled; longer numbers are written in
// full.
std::string inventedName(std::uint64_t frame, std::uint64_t frames, std::uint64_t component,
                         std::uint64_t components);

// The name tried in place of an invented one that is taken, at attempt 1,
// 2, ...: the descriptor's name without its extension as a prefix
// ("b_seq001_c1.tif" for "b.json"), then a number before the extension
// ("b_seq001_c1_2.tif"). Without a prefix (a nameless descriptor) the
// number comes at once.
std::string derivedName(const std::string& prefix, const std::string& invented, unsigned attempt);

} // namespace JsonFramePaths
} // namespace Kiv
