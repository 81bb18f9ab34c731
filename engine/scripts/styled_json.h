#pragma once
// jsoncpp's styled layout (indent 3, one member per line, members in name
// order): the layout of every JSON text the engine writes for the scripts
// and the application.
#include <json/json.h>

#include <string>

std::string styledJson(const Json::Value& value);
