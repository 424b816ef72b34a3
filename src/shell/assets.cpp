/*
 * Looks up a request path in the compiled-in asset table by linear scan; the first exact match
 * wins.
 */
#include "shell/assets.h"

namespace korvel::shell {

const EmbeddedAsset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
  }
  return nullptr;
}

}  // namespace korvel::shell
