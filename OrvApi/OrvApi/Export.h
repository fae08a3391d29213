/// \file
/// The export markers of libOrvApi.
#pragma once

/// Marks the library's interface; everything else is hidden (-fvisibility=hidden).
#define ORVAPI_EXPORT __attribute__((visibility("default")))
