#pragma once

#include <string>

#include "platform/errors/error.h"

// Builds the server, sets it up, runs it until the exit signal fires, stops
// it, and returns the listener's error or none.
errors::Error Run(const std::string& name, std::string version);
