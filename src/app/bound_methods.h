#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::app {

class App;

// One method the page can call: its name and a handler taking the JSON array
// of arguments. Each method is declared once, in the table of bound_methods.cpp.
struct BoundMethod {
  const char* name;
  std::function<Result<nlohmann::json>(App&, const nlohmann::json& args)> handler;
};

const std::vector<BoundMethod>& BoundMethods();
const BoundMethod* FindBoundMethod(const std::string& name);

// Argument readers: a missing argument or one of the wrong type is an error.
Result<std::string> ArgText(const nlohmann::json& args, size_t index);

}  // namespace korvel::app
