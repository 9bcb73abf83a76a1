// app/login_event.h
//
// Usage telemetry: each start of the program is recorded in Firestore under
// the anonymous user id, with the time and the operating system. The client
// speaks Firestore's REST interface with an OAuth2 token obtained from the
// service-account key in FIREBASE_ADMIN_CREDENTIALS (Base64 of the key file).
//
// Telemetry never stops the program: every failure is one log line. Neither
// the key file, its private key nor the access token ever appear in a log
// line or an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovrel {

//! A failure of telemetry whose text is safe to log.
class TelemetryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! The parts of a service-account key file that telemetry uses. The private
//! key is kept parsed, never as text.
struct ServiceAccount {
    std::string project_id;
    std::string client_email;
    std::string private_key_id;  //!< may be empty
    std::shared_ptr<void> private_key;  //!< EVP_PKEY (RSA)
};

//! Base64 of a key file -> UTF-8 text -> JSON -> service account. Throws
//! TelemetryError naming the step that failed, never the content.
ServiceAccount read_service_account(std::string_view base64_text);

//! The signed RS256 assertion of the OAuth2 JWT-bearer grant for Firestore,
//! valid for one hour from `now`, addressed to `audience` (the token URL).
std::string make_assertion(const ServiceAccount& account, const std::string& audience,
                           std::chrono::system_clock::time_point now);

//! One event as stored in the user's "events" array.
struct EventRecord {
    std::string event;
    std::string timestamp;  //!< local time, ISO 8601 without zone
    std::string os;         //!< "Windows", "Linux", ...
    std::string version;    //!< the operating system's version
};

//! Local time as 2025-12-14T15:03:12.123456; the fraction only when the
//! microseconds are not zero.
std::string iso_local_time(std::chrono::system_clock::time_point when);

//! The record of `event` at `when` on this machine.
EventRecord make_event_record(const std::string& event, std::chrono::system_clock::time_point when);

//! The record's text form for the log: {"event": "...", "timestamp": ...}.
std::string record_text(const EventRecord& record);

//! The body of the Firestore commit that appends `record` to the field
//! "events" of user_activities/{user_id} unless an equal record is there,
//! creating the document when missing and leaving its other fields alone.
std::string commit_body(const std::string& project_id, const std::string& user_id,
                        const EventRecord& record);

//! Decides from the environment and the settings whether telemetry is on
//! (the start-up loads ".env" into the environment before):
//! the `telemetry` setting, then FIREBASE_ADMIN_CREDENTIALS. Logs one line
//! when it stays off. Each call decides afresh (the program calls it once).
void init_firestore_client();

//! Whether the last init_firestore_client enabled telemetry.
bool telemetry_enabled();

//! Stores one event for `user_id`; returns at once when telemetry is off.
//! Logs "Logged event: {record}" or "Failed to log event: {error}".
void log_event_with_metadata(const std::string& user_id, const std::string& event_name);

}  // namespace dovrel
