/// \file
/// The export markers of libOrvPlugin and of plugin modules' entry points.
#pragma once

/// Marks the library's interface; everything else is hidden (-fvisibility=hidden).
#define ORVPLUGIN_EXPORT __attribute__((visibility("default")))

/// Marks a plugin module's entry points: plain, unmangled, exported names,
/// whatever visibility the module is built with.
#define ORVPLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
