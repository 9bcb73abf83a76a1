// app/update_check.h
//
// The start-up's conversation with the maker's file server: the latest
// version, the installer with its detached Ed25519 signature, and the
// announcement. Network failures come back as values; the screens decide
// what the user sees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel {

class HttpsClient;

//! Paths on the maker's file server (setting file_server_url).
inline constexpr std::string_view version_path = "/files/Dovrel_CFDI/Dovrel%20CFDI%20version.txt";
inline constexpr std::string_view announcement_path = "/files/Dovrel_CFDI/Announcement.txt";
inline constexpr std::string_view installer_path = "/files/Dovrel_CFDI/Dovrel%20CFDI.exe";
inline constexpr std::string_view manual_path =
    "/files/Dovrel_CFDI/Manual%20de%20usuario%20Dovrel%20CFDI.pdf";
//! The maker signs each installer and publishes the signature beside it.
inline constexpr std::string_view signature_suffix = ".sig";

//! The full address of a file server path. Throws HttpError when no server
//! is configured, which callers handle like a failed connection.
std::string file_server_address(std::string_view path);

//! The published version text, trimmed of blanks and line ends, whatever the
//! HTTP status. On a failed request logs "Error de conexión." and returns
//! the program's own version, so that no update is offered.
std::string fetch_latest_version(HttpsClient& client);

//! True only when `latest` reads as a version strictly newer than the program's.
bool update_offered(std::string_view latest);

//! The outcome of fetching the installer and its signature.
struct InstallerDownload {
    enum Status {
        failed,      //!< no answer, or an HTTP error status: nothing to verify
        empty,       //!< the server sent no bytes
        unverified,  //!< no signature, no key configured, or a signature that does not match
        verified,    //!< `bytes` carry the maker's signature
    };
    Status status = failed;
    std::string bytes;  //!< the installer; empty unless verified
};

//! Downloads the installer and checks it against the maker's signature with
//! the public key of setting update_public_key. The bytes are handed out only
//! when verified.
InstallerDownload download_installer(HttpsClient& client);

//! True when `signature` is a valid Ed25519 signature of `data` under the PEM
//! public key. The signature is 64 raw bytes or their Base64 text; the PEM may
//! have its line ends written as "\n" (as a one-line setting has to).
bool verify_ed25519(std::string_view data, std::string_view signature, std::string_view public_key_pem);

//! Writes "Dovrel CFDI {version}.exe" in `folder`, replacing a file of that
//! name, and returns its path. Throws std::runtime_error when it cannot.
std::filesystem::path write_installer(std::string_view version, std::string_view bytes,
                                      const std::filesystem::path& folder);

//! The announcement text; nothing when the request failed (logged as
//! "Error de conexión."). An HTTP error status reads as no announcement (an
//! empty text): a server's error page is not news for the user.
std::optional<std::string> fetch_announcement(HttpsClient& client);

}  // namespace dovrel
