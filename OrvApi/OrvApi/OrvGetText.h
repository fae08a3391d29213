// Translation through GNU gettext, with message contexts.
#pragma once

#include <OrvApi/Export.h>

namespace Orv {

class ORVAPI_EXPORT OrvGetText {
public:
    static OrvGetText& GetInstance();

    // The translation of `message` under `context` in `domain` (joined as
    // pgettext joins them), or `message` itself where none exists. The text
    // stays valid for the process.
    const char* DPGetText(const char* domain, const char* context, const char* message) const;

    // Points `domain` at a folder of compiled catalogues:
    // <directory>/<lang>/LC_MESSAGES/<domain>.mo
    void BindDomain(const char* domain, const char* directory);

    OrvGetText(const OrvGetText&) = delete;
    OrvGetText& operator=(const OrvGetText&) = delete;

private:
    OrvGetText() = default;
};

}  // namespace Orv
