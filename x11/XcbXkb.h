// Includes xcb/xkb.h, which names a struct member `explicit` and so is not valid C++.
#pragma once

#include <xcb/xcb.h>

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
