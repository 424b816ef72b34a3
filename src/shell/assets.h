#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::shell {

// One file of the page folder, compiled into the program.
struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

// The asset for a request path ("/" is "/index.html"); nullptr when none.
const EmbeddedAsset* FindAsset(std::string_view path);

}  // namespace korvel::shell
