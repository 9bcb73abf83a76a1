// download/validar.h
//
// The verification side of the mass download, free of any screen: the list
// of request files, the texts built from a verification record, and the
// download and unpacking of a finished request's packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/descarga_masiva.h"
#include "download/ledger.h"

namespace dovrel {

//! Request names (file names less ".txt") in `carpeta` that contain the
//! RFC field's text from its seventh character on (all when it is shorter),
//! newest stamp first (descending code points). Empty when the folder is missing.
std::vector<std::string> list_solicitudes(const std::filesystem::path& carpeta, const std::string& rfc);

//! The texts of the state, status code and request-state code (the code
//! itself when SAT sends one without a text).
std::string d_solicitud(const std::string& estado);
std::string d_estatus(const std::string& codigo);
std::string d_estado(const std::string& codigo);


std::string mensaje_en_proceso(const Verificacion& v);
std::string mensaje_rechazada(const Verificacion& v);
std::string mensaje_oferta(const Verificacion& v);
std::string mensaje_exito(const Verificacion& v);
//! SAT does not know the request (state 0 with code 5004).
std::string mensaje_desconocida(const Verificacion& v);

//! How the download of one package ended.
enum class EstadoPaquete {
    descargado,      //!< its ZIP is complete in the target folder
    ya_desempacado,  //!< unpacked on an earlier run: SAT refuses a third download
    fallido,         //!< `error` says why
    cancelado,       //!< the download was cancelled before it ended
};

struct ResultadoPaquete {
    std::string id;
    EstadoPaquete estado = EstadoPaquete::fallido;
    std::string error;  //!< the failure's text when fallido
};

//! Downloads the packages into `destino` as "<id>.zip" with `trabajadores`
//! threads sharing a work queue and a result queue, and returns one result
//! per package in the order they came. A ZIP already in `destino` whose
//! members all read back whole is kept, not fetched again; a damaged or
//! truncated one is fetched again. A package that fails is tried once more
//! on its own after the others. When `sat.cancel` is raised the transfers
//! under way end and nothing more is fetched.
//!
//! With a ledger, every fetch is counted there (attempt, delivery with size
//! and SHA-256) and a package is not fetched when the ledger refuses it
//! (`may_fetch`): a verified ZIP saved elsewhere is copied instead, and one
//! delivered twice already fails with the reason, without asking SAT.
std::vector<ResultadoPaquete> download_paquetes(
    const Fiel& fiel, const std::string& token, const ServicioSat& sat, const std::string& rfc,
    const std::vector<std::string>& paquetes, const std::filesystem::path& destino,
    const std::filesystem::path& subcarpeta, int trabajadores, Ledger* ledger = nullptr);

//! The file that marks a package unpacked into `subcarpeta`.
std::filesystem::path marcador_desempacado(const std::filesystem::path& subcarpeta, const std::string& id);

//! Whether a ZIP reads back whole: its directory, and every member to its
//! declared size and CRC. A cut transfer or a damaged file does not.
bool zip_is_whole(const std::filesystem::path& zip);

//! SHA-256 of a file as lower-case hex; throws std::runtime_error when it cannot be read.
std::string sha256_archivo(const std::filesystem::path& archivo);

//! Unpacks "<destino>/<id>.zip" into `subcarpeta`, then writes the marker
//! ".<id>.descargado" there and deletes the ZIP. No member lands outside the
//! subfolder: leading separators, drive letters and ".." parts are dropped
//! and links are not created; an archive whose members declare or turn out
//! to hold more than `max_bytes` in all is refused. Each member is written
//! under a temporary name, checked against the size and CRC the archive
//! gives, and renamed into place only when every member has passed, so a
//! full disk leaves no empty or cut file behind. Throws std::runtime_error;
//! on failure the ZIP stays and no marker is written.
void extract_and_delete_zip(const std::string& id, const std::filesystem::path& destino,
                            const std::filesystem::path& subcarpeta, std::uint64_t max_bytes);

//! One thread per package, all at once; waits for all. Failures inside a
//! thread go to `on_error` (called from that thread). When a thread cannot
//! be started no further ones are; its (id, text) is returned.
std::optional<std::pair<std::string, std::string>> unpack_paquetes(
    const std::vector<std::string>& ids, const std::filesystem::path& destino,
    const std::filesystem::path& subcarpeta, std::uint64_t max_bytes,
    const std::function<void(const std::string& id, const std::string& error)>& on_error);

//! "hace 5 min", "hace 3 h", "hace 2 d" ("hace menos de 1 min" below a minute).
std::string hace(std::int64_t segundos);

//! What the ledger knows of a request, one fact a line: its last state and
//! when it was seen, when it was requested, and the packages saved of those
//! SAT listed.
std::string resumen_registro(const Ledger& ledger, const SolicitudRegistrada& s, std::int64_t ahora);

//! The limit of the sat_zip_max_bytes setting, and the pause between
//! verifications of sat_verificacion_espera_ms (20 s). Both throw
//! std::invalid_argument when the setting is not a number.
std::uint64_t limite_zip();
int espera_verificacion_ms();

}  // namespace dovrel
