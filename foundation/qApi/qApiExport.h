/// \file
/// The export markers of libqApi.
#pragma once

/// Marks the library's interface; everything else is hidden (-fvisibility=hidden).
#define QAPI_EXPORT __attribute__((visibility("default")))
