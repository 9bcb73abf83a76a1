/*
 * Talks to the file server named in the settings: every address comes from file_server_address,
 * and each fetch turns an HttpError into a value (the program's own version, a failed or
 * unverified download, or no announcement). download_installer fetches the installer and then its
 * signature, at the same path with signature_suffix appended. It hands the bytes out only after
 * verify_ed25519 accepts them. write_installer then puts those bytes on disk under a name carrying
 * the version.
 */
#include "app/update_check.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/log_line.h"
#include "base/text.h"
#include "app/version.h"
#include "net/https_client.h"
#include "net/settings.h"

namespace dovrel {

namespace {

// Ed25519 signatures are 64 bytes; as Base64 they are 88 letters ending in "==", which strict
// decoding requires.
constexpr std::size_t kEd25519SignatureSize = 64;

// A PEM kept in a one-line setting has its line ends written as "\n", or
// none at all; OpenSSL wants the Base64 body on lines of its own.
std::string normalise_pem(std::string_view text) {
    std::string pem;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            pem += '\n';
            ++i;
        } else {
            pem += text[i];
        }
    }
    const std::string begin = "-----BEGIN PUBLIC KEY-----";
    const std::string end = "-----END PUBLIC KEY-----";
    auto b = pem.find(begin);
    auto e = pem.find(end);
    // Without both markers in this order, the text goes back with only its line ends restored, and
    // PEM_read_bio_PUBKEY judges it as it is.
    if (b == std::string::npos || e == std::string::npos || e < b) return pem;
    std::string body;
    for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
        if (kBlanks.find(c) == std::string_view::npos) body += c;
    std::string out = begin + "\n";
    // The body between the markers has lost every character in kBlanks, so a 100-letter body comes
    // out as lines of 64 and 36.
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + end + "\n";
}

}  // namespace

std::string file_server_address(std::string_view path) {
    std::string base = settings::get("file_server_url");
    // Trailing slashes are dropped, so a base ending in '/' plus a path starting with '/' gives
    // one slash, not two.
    if (base.empty()) throw HttpError("no file server configured");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

std::string fetch_latest_version(HttpsClient& client) {
    try {
        // The body is taken whatever the status; an error page reads as {0, 0, 0} in parse_version
        // and so offers no update.
        return std::string(trim(client.get(file_server_address(version_path)).body));
    } catch (const HttpError&) {
        log_line("Error de conexión.");
        return std::string(program_version);
    }
}

bool update_offered(std::string_view latest) {
    // Vectors compare part by part: {5, 2, 0} < {5, 10, 0} because 2 < 10, where comparing the
    // texts would order them the other way.
    return parse_version(program_version) < parse_version(latest);
}

InstallerDownload download_installer(HttpsClient& client) {
    HttpResponse installer;
    try {
        installer = client.get(file_server_address(installer_path));
    } catch (const HttpError&) {
        return {InstallerDownload::failed, {}};
    }
    // An error page is not an installer; calling it unverified would hide a
    // broken server behind a security message.
    if (!installer.ok()) return {InstallerDownload::failed, {}};
    if (installer.body.empty()) return {InstallerDownload::empty, {}};

    const std::string key = settings::get("update_public_key");
    // The key is checked before the signature is fetched, so a missing key costs no second
    // request.
    if (key.empty()) return {InstallerDownload::unverified, {}};
    HttpResponse signature;
    try {
        signature = client.get(file_server_address(std::string(installer_path) +
                                                   std::string(signature_suffix)));
    } catch (const HttpError&) {
        return {InstallerDownload::unverified, {}};
    }
    // A failure here, whether network, status or signature, counts as unverified rather than
    // failed, because the installer itself did arrive.
    if (!signature.ok() || !verify_ed25519(installer.body, signature.body, key))
        return {InstallerDownload::unverified, {}};
    return {InstallerDownload::verified, std::move(installer.body)};
}

bool verify_ed25519(std::string_view data, std::string_view signature,
                    std::string_view public_key_pem) {
    std::string raw;
    // Exactly 64 bytes are taken as the raw signature; any other length is tried as strict Base64
    // and must decode to 64 bytes.
    if (signature.size() == kEd25519SignatureSize) {
        raw = std::string(signature);
    } else if (auto decoded = decode_base64(signature, Base64Mode::strict)) {
        raw = std::move(*decoded);
    }
    if (raw.size() != kEd25519SignatureSize) return false;

    const std::string pem = normalise_pem(public_key_pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // A key of any other type returns false before any verifying is done.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message whole, so no digest is given and the check is the one-shot
    // EVP_DigestVerify rather than update and final calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::filesystem::path write_installer(std::string_view version, std::string_view bytes,
                                      const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path target = folder / fs::u8path("Dovrel CFDI " + std::string(version) + ".exe");
    // Written beside the target and renamed, so a full disk never leaves a
    // truncated installer under the real name for the desktop to run.
    fs::path partial = target;
    partial += ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // close() flushes the buffered bytes, so checking the stream after it catches a write that
        // failed, for example for lack of space.
        if (!out) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw std::runtime_error("the installer could not be written: " + target.string());
        }
    }
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
        // The partial file is removed, and ec is reused for that; a failure of the removal itself
        // is not reported.
        fs::remove(partial, ec);
        throw std::runtime_error("the installer could not be written: " + target.string());
    }
    return target;
}

std::optional<std::string> fetch_announcement(HttpsClient& client) {
    try {
        HttpResponse r = client.get(file_server_address(announcement_path));
        // An error status gives an empty announcement rather than nothing, so no connection error
        // is logged for it.
        if (!r.ok()) return std::string();
        return std::move(r.body);
    } catch (const HttpError&) {
        log_line("Error de conexión.");
        return std::nullopt;
    }
}

}  // namespace dovrel
