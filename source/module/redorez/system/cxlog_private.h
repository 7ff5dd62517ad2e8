// What the main logger's two files share and nothing else includes.
#pragma once

#include <ctime>

// Local time now, by the logger's clock (CXLogSetClock).
std::tm CXLogLocalNow();
