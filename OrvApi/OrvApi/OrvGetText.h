/// \file
/// Translation through GNU gettext, with message contexts.
#pragma once

#include <OrvApi/Export.h>

namespace Orv {

/// The process's one translator.
class ORVAPI_EXPORT OrvGetText {
public:
    /// The one instance.
    static OrvGetText& GetInstance();

    /// The translation of `message` under `context` in `domain` (joined as
    /// pgettext joins them: context, '\004', message), or the very pointer
    /// `message` where none exists. A null domain means the current default
    /// domain (textdomain), a null context a plain lookup of `message`. A
    /// translation stays valid for the process. gettext translates only
    /// under a locale other than "C"/"POSIX" (C.UTF-8 with LANGUAGE does);
    /// the language comes from LANGUAGE, LC_ALL, LC_MESSAGES or LANG.
    const char* DPGetText(const char* domain, const char* context, const char* message) const;

    /// Points `domain` at a folder of compiled catalogues,
    /// `<directory>/<lang>/LC_MESSAGES/<domain>.mo`, read as UTF-8. Throws
    /// Orv::Exception (operation "BindDomain") for a missing domain name or
    /// directory, and when gettext cannot keep the binding.
    void BindDomain(const char* domain, const char* directory);

    OrvGetText(const OrvGetText&) = delete;
    OrvGetText& operator=(const OrvGetText&) = delete;

private:
    OrvGetText() = default;
};

}  // namespace Orv
