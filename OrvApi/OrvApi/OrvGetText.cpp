#include <OrvApi/OrvGetText.h>

#include <OrvApi/Exception.h>

#include <libintl.h>

#include <clocale>
#include <cstring>
#include <string>

namespace Orv {

namespace {

constexpr const char* SourceLabel = "OrvApi/OrvGetText";

// gettext's pgettext joins a context and its message with an EOT byte.
constexpr char ContextSeparator = '\004';

}  // namespace

OrvGetText& OrvGetText::GetInstance() {
    static OrvGetText instance;
    return instance;
}

const char* OrvGetText::DPGetText(const char* domain, const char* context, const char* message) const {
    // gettext answers an empty message with the catalogue's header.
    if (message == nullptr || message[0] == '\0') {
        return message;
    }
    if (context == nullptr) {
        return dcgettext(domain, message, LC_MESSAGES);
    }
    std::string key;
    key.reserve(std::strlen(context) + 1 + std::strlen(message));
    key += context;
    key += ContextSeparator;
    key += message;
    const char* translated = dcgettext(domain, key.c_str(), LC_MESSAGES);
    // Without a translation gettext hands back the key, which dies with
    // `key`; the caller's own text lives as long as the caller needs it.
    return translated == key.c_str() ? message : translated;
}

void OrvGetText::BindDomain(const char* domain, const char* directory) {
    if (domain == nullptr || domain[0] == '\0' || directory == nullptr) {
        throw Exception(__LINE__, SourceLabel, StatusInvalidArgument, "BindDomain",
                        "A text domain needs a name and a catalogue directory.");
    }
    if (bindtextdomain(domain, directory) == nullptr) {
        throw Exception(__LINE__, SourceLabel, StatusOutOfMemory, "BindDomain",
                        "Failed to bind text domain '%s' to '%s'.", domain, directory);
    }
    // Catalogues are read as UTF-8 whatever the locale's own codeset.
    if (bind_textdomain_codeset(domain, "UTF-8") == nullptr) {
        throw Exception(__LINE__, SourceLabel, StatusOutOfMemory, "BindDomain",
                        "Failed to set the codeset of text domain '%s'.", domain);
    }
}

}  // namespace Orv
