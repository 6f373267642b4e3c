#include "agent/model/IpsecConfig.h"

#include "agent/base/SecretFile.h"
#include "agent/model/Checks.h"
#include "agent/model/ReadConfig.h"

namespace Agent {

VEL_DEFINE(Agent, IpsecProfileConfig)
VEL_DEFINE(Agent, IpsecConfig)

namespace {

constexpr Vel::U32 day = 86400;  // s

Path placeOfProfile(const IpsecProfileConfig& profile) {
    return placeOf<IpsecConfig>(ipsecName).at("profile", profile.name());
}

void checkRange(const Path& place, Vel::U32 value, Vel::U32 least, Vel::U32 most) {
    if (value >= least && value <= most) return;
    throw TreeError(place, "expected seconds from " + std::to_string(least) + " to " +
                               std::to_string(most) + ", got " + std::to_string(value));
}

void checkProposals(const Path& place, const std::string& proposals) {
    const auto fits = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    size_t length = 0;  // of the present proposal
    for (const char c : proposals + ",") {
        if (c == ',' ? length == 0 : !fits(static_cast<unsigned char>(c)))
            throw TreeError(place,
                            "expected algorithms such as \"aes256gcm16-prfsha384-ecp384\", "
                            "several proposals separated by commas");
        length = c == ',' ? 0 : length + 1;
    }
}

void checkCredentials(const IpsecProfileConfig& profile) {
    const Path place = placeOfProfile(profile);
    const bool secret = !profile.presharedKey().text.empty();
    const bool certified = !profile.certificate().empty() || !profile.privateKey().empty() ||
                           !profile.authority().empty();
    if (secret && certified)
        throw TreeError(place, "either presharedKey or certificates, not both");
    if (!secret && !certified)
        throw TreeError(place, "required: presharedKey, or certificate, privateKey and authority");
    if (secret) return;
    for (const auto& [name, file] : {std::pair("certificate", profile.certificate()),
                                     std::pair("privateKey", profile.privateKey())})
        if (file.empty()) throw TreeError(place.at(name), "required: a file in PEM");
    if (profile.authority().empty())
        throw TreeError(place.at("authority"), "required: files in PEM");
}

void validateIpsec(const IpsecConfig& ipsec) {
    checkNames(ipsec, placeOf<IpsecConfig>(ipsecName));
    for (const IpsecProfileConfig& profile : ipsec.profile()) {
        const Path place = placeOfProfile(profile);
        checkProposals(place.at("proposals"), profile.proposals());
        checkProposals(place.at("espProposals"), profile.espProposals());
        checkCredentials(profile);
        checkRange(place.at("rekeyTime"), profile.rekeyTime(), 10, day);
        checkRange(place.at("espRekeyTime"), profile.espRekeyTime(), 10, day);
        checkRange(place.at("dpdDelay"), profile.dpdDelay(), 1, 3600);
        checkRange(place.at("dpdTimeout"), profile.dpdTimeout(), 1, 3600);
    }
}

// Whether a line of the text begins such an object in PEM, as in "-----BEGIN EC PRIVATE KEY-----"
// (RFC 7468).
bool holdsPem(const std::string& text, const std::string& what) {
    constexpr std::string_view begin = "-----BEGIN ";
    for (size_t at = 0; (at = text.find(begin, at)) != std::string::npos;) {
        at += begin.size();
        if (text.substr(at, text.find('\n', at) - at).find(what + "-----") != std::string::npos)
            return true;
    }
    return false;
}

void checkFiles(const IpsecProfileConfig& profile, const std::string& secretsMode) {
    const Path place = placeOfProfile(profile);
    const auto owners = [](const Path& at, const std::string& mode) {
        if (!mode.empty())
            throw TreeError(at, "a file with secrets must have mode 0600, not " + mode);
    };
    const auto inPem = [](const Path& at, const std::string& file, const std::string& what) {
        try {
            if (!file.empty() && !holdsPem(readFile(file), what))
                throw TreeError(
                    at, file + ": expected PEM with a line \"-----BEGIN " + what + "-----\"");
        } catch (const JsonError& error) {
            throw TreeError(at, file + ": " + error.what());
        }
    };
    if (!profile.presharedKey().text.empty()) owners(place.at("presharedKey"), secretsMode);
    owners(place.at("privateKey"), openMode(profile.privateKey()));
    inPem(place.at("privateKey"), profile.privateKey(), "PRIVATE KEY");
    inPem(place.at("certificate"), profile.certificate(), "CERTIFICATE");
    for (const std::string& file : profile.authority())
        inPem(place.at("authority", file), file, "CERTIFICATE");
}

IpsecPtr read(const Json& json) {
    auto config = makeIpsec();
    assign(*config, ipsecName, json);
    validateIpsec(*config);
    return config;
}

}  // namespace

IpsecPtr makeIpsec() {
    return Vel::make<IpsecConfig>(ipsecName);
}

IpsecPtr readIpsecText(const std::string& text) {
    return readText(text, read);
}

IpsecPtr readIpsecFile(const std::string& file) {
    const std::string mode = openMode(file);
    return readText(readFile(file), [&](const Json& json) {
        IpsecPtr config = read(json);
        for (const IpsecProfileConfig& profile : config->profile()) checkFiles(profile, mode);
        return config;
    });
}

std::vector<std::string> ipsecWarnings(const Nav::NavCliConfig& config, const IpsecConfig& ipsec) {
    std::vector<std::string> warnings;
    const auto profile = [&](const std::string& name) { return ipsec.profile(name); };
    for (const Nav::PathGroupConfig& group : config.pathGroupConfig())
        warnUnlessConfigured(warnings, "path group \"" + group.name() + '"', "IPsec profile",
                             group.ipsecProfile(), profile);
    return warnings;
}

}  // namespace Agent
