#pragma once

#include <QPalette>

// The program's dark colour scheme, installed application-wide at start.
QPalette darkPalette();
