// The request and verification pages driven offscreen with scripted dialogs,
// against the loopback stand-in of SAT's services (which checks every
// signature and attribute it receives), with the test FIEL.
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <zip.h>

#include "download/ledger.h"
#include "download/solicitud.h"
#include "download/solicitud_screen.h"
#include "download/verificacion.h"
#include "download/validar_screen.h"
#include "forms/campo_ruta.h"
#include "gui_support.h"
#include "support/fake_https.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;
using dovrel::test::LogCapture;
using dovrel::test::ScriptedInteraction;
using dovrel::test::test_fiel;

namespace {

// Builds the bytes of a ZIP with one member by writing it with libzip to a temporary file and
// reading the file back. The file name carries the process id, so test processes running side by
// side do not share it. The source buffer is created with freep 0, so libzip reads `data` without
// taking ownership; `data` stays alive until zip_close has written the archive.
std::string zip_of(const std::string& name, const std::string& data) {
    const fs::path p = fs::temp_directory_path() / ("gz_" + std::to_string(getpid()) + ".zip");
    int err = 0;
    zip_t* z = zip_open(p.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
    zip_close(z);
    std::string bytes = test::read_file(p.string());
    fs::remove(p);
    return bytes;
}

// Entry name of a request file as the pages name them: the fixture's date as yymmdd, E or R for
// issued or received, C for CFDI, the type's first two letters, the RFC's last six characters and
// the period. It is the stem of the request file, the list's item text and the name of the folder
// that the packages are unpacked into.
const char* kEntry = "241225 E C To 3173C9 1 Dec 24 - 9 Dec 24";

// Shared set-up for the page tests: a scratch working folder, the SAT fake, both pages in one
// stack, and a ledger kept inside the scratch folder.
class Pages : public ::testing::Test {
protected:
    // Order matters: the working folder changes before the pages are built, because the pages
    // write request files relative to it, so they land under `dir`. The LC_TIME locale is "C" so
    // that month abbreviations such as "Dec" in the file names do not depend on the machine.
    void SetUp() override {
        test::gui_app();
        std::setlocale(LC_TIME, "C");
        old_cwd = fs::current_path();
        fs::current_path(dir);
        sat.use();
        // 150 ms between repeated verifications keeps the looping tests short, even though the
        // message still says "cada 20 segundos". The ledger path sends every ledger read and write
        // into the scratch folder.
        setenv("DOVREL_SAT_VERIFICACION_ESPERA_MS", "150", 1);
        setenv("DOVREL_SAT_LEDGER_PATH", ledger.c_str(), 1);
        stack_owner = std::make_unique<QStackedWidget>();
        stack = stack_owner.get();
        // Two blank widgets fill the stack's first two places, ahead of the request and
        // verification pages.
        stack->addWidget(new QWidget);
        stack->addWidget(new QWidget);
        // The request page is built with 25 Dec 2024 as its day. That fixes the date limits
        // checked in FormsAsBuilt and the "241225" at the start of every file name.
        solicitud = new Solicitud(nullptr, QDate(2024, 12, 25));
        validar = new Validar;
        stack->addWidget(solicitud);
        stack->addWidget(validar);
        stack->show();
    }
    // The working folder is restored before the members are destroyed, so the TempDir can remove a
    // folder that is no longer current. Anything the fake recorded as a problem fails the test.
    void TearDown() override {
        fs::current_path(old_cwd);
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    // Chooses the FIEL files and types the password (with a pasted line end).
    template <typename Page>
    void credentials(Page* page, ScriptedInteraction& ui, const std::string& password) {
        // The scripted dialogs answer in the order they are asked: first the certificate dialog,
        // then the key dialog.
        ui.expect_open_file(QString::fromStdString(test_fiel().cer_path));
        page->cer_directory();
        ui.expect_open_file(QString::fromStdString(test_fiel().key_path));
        page->key_directory();
        page->ui.pass_input->setText(QString::fromStdString(password));
    }
    // Writes a minimal request file holding only the id, which is all the verification tests need
    // from it.
    void request_file(const std::string& entry, const std::string& id) {
        fs::create_directories(dir / kCarpetaSolicitudes);
        std::ofstream(dir / kCarpetaSolicitudes / (entry + ".txt")) << "{\"id_solicitud\": \"" + id + "\"}";
    }

    // rfind(..., 0) == 0 is a prefix test. Only operations whose name starts with
    // "SolicitaDescarga" count, so authentications and verifications do not.
    std::size_t requests_sent() {
        std::size_t n = 0;
        for (const auto& r : sat.recibidas()) n += r.operacion.rfind("SolicitaDescarga", 0) == 0;
        return n;
    }

    // Members are built in declaration order: `made` before `dir`, and `dir` before `ledger`.
    // Moving `dir` or `ledger` above `made` would read a path that has not been built yet.
    FakeSat sat;
    fs::path old_cwd;
    TempDir made{"gui_descarga"};
    fs::path dir = made.path();
    fs::path ledger = dir / "registro" / "descargas.sqlite";
    // The stack owns the pages once addWidget reparents them, so `solicitud` and `validar` are
    // non-owning pointers that stay valid while `stack_owner` lives.
    std::unique_ptr<QStackedWidget> stack_owner;
    QStackedWidget* stack = nullptr;
    Solicitud* solicitud = nullptr;
    Validar* validar = nullptr;
};

}  // namespace

// The dates follow from the fixture's 25 Dec 2024: the earliest start is 25 Dec 2018, the latest
// end is the day itself, and the form starts on 1 Nov 2024.
TEST_F(Pages, FormsAsBuilt) {
    auto& s = solicitud->ui;
    EXPECT_EQ(s.in_date_input->minimumDate(), QDate(2018, 12, 25));  // six years back, SAT's limit
    EXPECT_EQ(s.en_date_input->maximumDate(), QDate(2024, 12, 25));
    EXPECT_EQ(s.in_date_input->date(), QDate(2024, 11, 1));
    EXPECT_EQ(s.en_date_input->date(), QDate(2024, 12, 25));
    EXPECT_EQ(s.in_date_input->displayFormat(), "dd/MM/yyyy");
    EXPECT_TRUE(s.in_date_input->calendarPopup());
    QStringList items;
    for (int i = 0; i < s.tipo_comprobante_input->count(); ++i) items << s.tipo_comprobante_input->itemText(i);
    EXPECT_EQ(items, (QStringList{"Todos", "Ingreso", "Egreso", "Pago", "Nómina", "Traslado"}));
    for (QLineEdit* rfc : {s.rfc_input, validar->ui.rfc_input}) {
        EXPECT_EQ(rfc->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(rfc->maxLength(), 13);
    }
    for (QLineEdit* p : {s.pass_input, validar->ui.pass_input})
        EXPECT_EQ(p->echoMode(), QLineEdit::PasswordEchoOnEdit);
    EXPECT_TRUE(validar->ui.stop_button->isHidden());
    EXPECT_FALSE(validar->ui.requestloop_button->isHidden());
    EXPECT_EQ(validar->ui.stop_button->geometry(), validar->ui.requestloop_button->geometry());

    // Tab order of the request form, and Shift+Esc back to the menu.
    std::vector<QWidget*> order = {s.cer_button, s.key_button, s.pass_input, s.tipo_datos_input,
                                   s.tipo_consulta_input, s.tipo_comprobante_input, s.in_date_input,
                                   s.en_date_input, s.request_button, s.page_button};
    // Walks Qt's focus chain from the first widget and keeps only the listed widgets, so unlisted
    // widgets in between do not matter. The walk stops when it is back at the start or when every
    // listed widget has been seen. Comparing `chain` with `order` then checks their relative
    // order.
    std::vector<QWidget*> chain;
    QWidget* w = order.front();
    do {
        if (std::find(order.begin(), order.end(), w) != order.end()) chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != order.front() && chain.size() < order.size());
    EXPECT_EQ(chain, order);
    // The key click is only delivered as a shortcut once the window is really active, so the test
    // waits for that first.
    stack->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(stack));
    // Each page asks to leave; start-up shows the menu then.
    QSignalSpy leave_solicitud(solicitud, &Solicitud::back);
    QSignalSpy leave_validar(validar, &Validar::back);
    // Each page in turn is made current and sent Shift+Esc, and its own `back` signal must fire
    // exactly once.
    for (const auto& leave : {std::pair<QWidget*, QSignalSpy*>{solicitud, &leave_solicitud},
                              std::pair<QWidget*, QSignalSpy*>{validar, &leave_validar}}) {
        QWidget* page = leave.first;
        QSignalSpy* spy = leave.second;
        stack->setCurrentWidget(page);
        QTest::keyClick(page, Qt::Key_Escape, Qt::ShiftModifier);
        // The shortcut animates the button's click, which lands a moment later.
        EXPECT_TRUE(QTest::qWaitFor([spy] { return spy->count() == 1; }, 2000));
    }
}

TEST_F(Pages, RequestAcceptedWritesTheFileAndAsksBeforeReplacing) {
    ScriptedInteraction ui;
    LogCapture log;
    // The trailing "\n" stands for a pasted line end. The request still succeeding shows that it
    // is stripped before the key is opened.
    credentials(solicitud, ui, test_fiel().password + "\n");
    EXPECT_EQ(solicitud->ui.rfc_input->text(), "EKU9003173C9");
    solicitud->ui.tipo_consulta_input->setCurrentText("Recibidos");
    solicitud->ui.tipo_comprobante_input->setCurrentText("Nómina");
    solicitud->ui.in_date_input->setDate({2024, 12, 1});
    solicitud->ui.en_date_input->setDate({2024, 12, 9});
    solicitud->request();

    // Traced from the inputs: fixture day 241225, Recibidos gives R, CFDI gives C, Nómina gives
    // "Nó", the RFC EKU9003173C9 gives 3173C9, and 1 to 9 Dec 2024 gives "1 Dec 24 - 9 Dec 24".
    // fs::u8path is used because the name contains "ó".
    const fs::path file = dir / kCarpetaSolicitudes / "241225 R C Nó 3173C9 1 Dec 24 - 9 Dec 24.txt";
    ASSERT_TRUE(fs::exists(fs::u8path(file.string())));
    // The saved end is 23:59:59.999999, while the attributes sent to SAT stop at 23:59:59 (checked
    // below). The payroll type is stored as its one-letter code "N".
    EXPECT_EQ(test::read_file(file.string()),
              "{\"id_solicitud\": \"d49af78d-1c80-4221-a48d-345ace91626b\", \"Fecha_inicial\": \"2024-12-01 "
              "00:00:00\", \"Fecha_final\": \"2024-12-09 23:59:59.999999\", \"Tipo_de_datos\": \"CFDI\", "
              "\"Tipo_de_consulta\": \"Recibidos\", \"Tipo_de_comprobante\": \"N\"}");
    EXPECT_EQ(ui.messages(), QStringList{"La solicitud se ha guardado, podrá validar el estatus en cualquier<br>"
                                         "momento, aunque la rapidez para obtener la descarga dependerá<br>del "
                                         "servicio web del SAT."});
    EXPECT_TRUE(log.contains("Solicitud enviada."));
    EXPECT_TRUE(log.contains("{\"id_solicitud\": \"d49af78d-1c80-4221-a48d-345ace91626b\", \"cod_estatus\": "
                             "\"5000\", \"mensaje\": \"Solicitud Aceptada\"}"));
    // Some log line must contain " 2" and end with " Directorio creado.", recording that the
    // requests folder was created.
    bool folder_line = false;
    for (const auto& l : log.lines()) folder_line |= l.find(" 2") != std::string::npos && l.ends_with(" Directorio creado.\n");
    EXPECT_TRUE(folder_line);
    auto got = sat.recibidas();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].atributos["FechaInicial"], "2024-12-01T00:00:00");
    EXPECT_EQ(got[0].atributos["FechaFinal"], "2024-12-09T23:59:59");
    EXPECT_EQ(got[0].atributos["TipoComprobante"], "N");
    // No log line may contain the FIEL password.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(test_fiel().password), std::string::npos) << line;

    // Same parameters again: the question; declining keeps the old file.
    // (The ledger here is one that never saw the request, as on another
    // machine: with this one's, the open request would be reused instead.)
    std::ofstream(file) << "viejo";
    setenv("DOVREL_SAT_LEDGER_PATH", (dir / "otro.sqlite").c_str(), 1);
    // Declining the replace question stops the request before anything is sent, so SAT has still
    // received only the first request.
    ui.expect_message(false);
    solicitud->request();
    EXPECT_TRUE(log.contains("Proceso cancelado."));
    EXPECT_EQ(test::read_file(file.string()), "viejo");
    EXPECT_EQ(ui.shown.back().text, "Ya existe una solicitud con los mismos parámetros,<br>¿Desea reemplazarla?");
    EXPECT_EQ(ui.shown.back().ok, "Sí");
    EXPECT_EQ(sat.recibidas().size(), 1u);
    EXPECT_TRUE(ui.done());
}

// SAT accepted the request, but its file cannot be written (here a file
// stands where the folder should be): the id reaches the user, not just stderr.
TEST_F(Pages, AcceptedRequestThatCannotBeSavedShowsItsId) {
    ScriptedInteraction ui;
    LogCapture log;
    // A plain file at the folder's path makes creating the requests folder fail after SAT has
    // already accepted the request.
    std::ofstream(dir / kCarpetaSolicitudes) << "no es una carpeta";
    credentials(solicitud, ui, test_fiel().password + "\n");
    solicitud->request();
    ASSERT_EQ(ui.messages().size(), 1);
    EXPECT_TRUE(ui.messages().front().startsWith("No se pudo guardar la solicitud: ")) << ui.messages().front().toStdString();
    EXPECT_TRUE(ui.messages().front().endsWith("Identificador de la solicitud: d49af78d-1c80-4221-a48d-345ace91626b"));
    EXPECT_FALSE(log.contains("Solicitud enviada."));
    EXPECT_TRUE(ui.done());
}

TEST_F(Pages, RequestRefusedOrUnauthorisedWritesNothing) {
    ScriptedInteraction ui;
    LogCapture log;
    // Start after end: nothing is sent.
    solicitud->ui.in_date_input->setDate({2024, 3, 1});
    solicitud->ui.en_date_input->setDate({2024, 2, 28});
    solicitud->request();
    // Wrong password.
    credentials(solicitud, ui, "12345678b");
    // A certificate that cannot be read leaves the RFC of the one before.
    ui.expect_open_file(QString::fromStdString(test_fiel().key_path));
    solicitud->cer_directory();
    EXPECT_EQ(solicitud->ui.rfc_input->text(), "EKU9003173C9");
    ui.expect_open_file(QString::fromStdString(test_fiel().cer_path));
    solicitud->cer_directory();
    solicitud->ui.en_date_input->setDate({2024, 3, 2});
    solicitud->request();
    // Refused by SAT: its code and message, verbatim.
    sat.id_solicitud = "";
    sat.cod_solicitud = "5002";
    sat.mensaje_solicitud = "Se agotó las solicitudes de por vida";
    solicitud->ui.pass_input->setText(QString::fromStdString(test_fiel().password));
    solicitud->request();

    EXPECT_EQ(ui.messages(),
              (QStringList{"La fecha inicial no puede ser mayor a la fecha final.", "Los datos de acceso son incorrectos.",
                           "Error al realizar la solicitud.<br>Código de estatus: 5002<br>Mensaje: Se agotó las "
                           "solicitudes de por vida"}));
    EXPECT_TRUE(log.contains("La contraseña de la llave privada es incorrecta."));
    EXPECT_TRUE(log.contains("Error al realizar la solicitud."));
    EXPECT_FALSE(fs::exists(dir / kCarpetaSolicitudes));
    EXPECT_EQ(sat.recibidas().size(), 1u);
}

TEST_F(Pages, VerificationOnceInProcessAndRejected) {
    ScriptedInteraction ui;
    LogCapture log;
    request_file(kEntry, "4e80345d");
    request_file("241225 E C To 999ZZ9 1 Dec 24 - 9 Dec 24", "otro");
    // Nothing selected yet.
    validar->valitade_request(false);
    credentials(validar, ui, test_fiel().password);
    // Two request files exist, but only the one whose RFC tail matches the loaded certificate
    // (3173C9) is expected in the list.
    ASSERT_EQ(validar->ui.listWidget->count(), 1);
    EXPECT_EQ(validar->ui.listWidget->currentItem()->text(), kEntry);

    // Each fake state reads as: state, status code, request state code, message, CFDI count and
    // package ids. State 2 gives "en proceso". State 5 with code 5004 gives "rechazada", and the
    // page shows its own text for 5004 rather than the fake's message.
    sat.verificaciones({{"2", "5000", "5000", "Solicitud Aceptada", 0, {}}});
    validar->valitade_request(false);
    sat.verificaciones({{"5", "5000", "5004", "No se encontró", 0, {}}});
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages(),
              (QStringList{"Los datos de acceso son incorrectos.",
                           "<b>Solicitud en proceso</b><br>\n    Estado de la solicitud: En proceso<br>\n    Código de "
                           "estatus: 5000<br>\n    Código de estado de solicitud: Solicitud recibida con éxito<br>\n    "
                           "Mensaje: Solicitud Aceptada",
                           "<b>Solicitud rechazada</b><br>\n    Estado de la solicitud: Rechazada<br>\n    Código de "
                           "estatus: 5000<br>\n    Código de estado de solicitud: No se encontró la información"}));
    EXPECT_EQ(sat.verificaciones_hechas(), 2);
    EXPECT_TRUE(log.contains("Solicitud en proceso."));
    // Finished with no packages: accepted, a folder chosen, nothing written.
    const fs::path target = dir / "vacio";
    fs::create_directories(target);
    // State 3 with no packages still offers a download. Once accepted and given a folder, nothing
    // is written into that folder.
    sat.verificaciones({{"3", "5000", "5000", "", 0, {}}});
    ui.expect_message(true);
    ui.expect_directory(QString::fromStdString(target.string()));
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().back(), "<b>Solicitud exitosa</b><br>\n    Número de CFDI: 0");
    EXPECT_TRUE(ui.messages()[ui.messages().size() - 2].contains("Número de paquetes: 0"));
    EXPECT_TRUE(fs::is_empty(target));
    // Here an unreadable certificate clears the RFC and the list.
    ui.expect_open_file(QString::fromStdString(test_fiel().key_path));
    validar->cer_directory();
    EXPECT_EQ(validar->ui.rfc_input->text(), "");
    EXPECT_EQ(validar->ui.listWidget->count(), 0);
    EXPECT_TRUE(log.contains("Solicitud rechazada."));
    EXPECT_EQ(validar->ui.status->text(), "Selecciona la solicitud");
}

TEST_F(Pages, RepeatedVerificationWaitsThenDownloadsAndUnpacks) {
    ScriptedInteraction ui;
    LogCapture log;
    request_file(kEntry, "4e80345d");
    credentials(validar, ui, test_fiel().password);
    // The third argument is how many times the package fails before it is delivered. With 1, the
    // first attempt fails and the second succeeds.
    sat.paquete("4E80345D_01", zip_of("uuid-1.xml", "<a/>"));
    sat.paquete("4E80345D_02", zip_of("uuid-2.xml", "<b/>"), 1);  // fails once, then arrives
    FakeSat::Estado listo{"3", "5000", "5000", "Solicitud Aceptada", 12345, {"4E80345D_01", "4E80345D_02"}};
    // Four answers in turn: accepted, invalid token (code 300), in process, and finished with
    // 12345 CFDI in two packages. Each answer is one verification, which is where the count of
    // four comes from.
    sat.verificaciones({{"1", "5000", "5000", "Solicitud Aceptada", 0, {}},
                        {"0", "300", "5000", "Token invalido", 0, {}},
                        {"2", "5000", "5000", "Solicitud Aceptada", 0, {}},
                        listo});
    QStringList labels;
    // The status label is sampled every 10 ms while valitade_request runs, and each change is
    // recorded. This only works because the page keeps processing events while it waits between
    // passes.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (labels.isEmpty() || labels.back() != validar->ui.status->text()) labels << validar->ui.status->text();
    });
    watch.start(10);
    const fs::path target = dir / "destino";
    fs::create_directories(target);
    ui.expect_message(true);  // the 20-second notice
    ui.expect_message(true);  // the download offer
    ui.expect_directory(QString::fromStdString(target.string()));
    validar->valitade_request(true);

    EXPECT_TRUE(labels.contains("Solicitud: Aceptada"));
    EXPECT_TRUE(labels.contains("Solicitud: En proceso"));
    EXPECT_EQ(sat.verificaciones_hechas(), 4);
    // Five authentications: one for each of the four passes, plus a fresh token after the
    // invalid-token answer.
    EXPECT_EQ(sat.autenticaciones(), 5);  // one per pass, and a fresh token for the retry
    const QStringList m = ui.messages();
    ASSERT_EQ(m.size(), 3);
    EXPECT_EQ(m[0], "Se validará la solicitud cada 20 segundos, por tiempo indefinido.");
    EXPECT_EQ(m[1], "<b>Descarga disponible</b><br>\n    Número de CFDI: 12,345<br>\n    Número de paquetes: 2<br>\n    "
                    "¿Desea realizar la descarga?");
    EXPECT_EQ(m[2], "<b>Solicitud exitosa</b><br>\n    Número de CFDI: 12,345");
    // Packages are unpacked into a subfolder named after the entry, and each ZIP is removed once
    // it has been unpacked.
    const fs::path sub = target / kEntry;
    EXPECT_EQ(test::read_file((sub / "uuid-1.xml").string()), "<a/>");
    EXPECT_EQ(test::read_file((sub / "uuid-2.xml").string()), "<b/>");
    EXPECT_FALSE(fs::exists(target / "4E80345D_01.zip"));
    EXPECT_FALSE(fs::exists(target / "4E80345D_02.zip"));
    EXPECT_TRUE(log.contains("Descarga completada."));
    EXPECT_TRUE(log.contains("Descarga exitosa."));
    EXPECT_TRUE(log.contains("Extraido y eliminado 4E80345D_01"));
    EXPECT_FALSE(validar->loop);
    EXPECT_TRUE(validar->ui.stop_button->isHidden());
    EXPECT_TRUE(ui.done());

    // The same request again: both packages are already there, SAT is not asked for them.
    ui.expect_message(true);
    ui.expect_directory(QString::fromStdString(target.string()));
    // On a second run the fake's download counts stay at 1 and 2. The ledger or the unpacked files
    // make the page skip both packages.
    validar->valitade_request(false);
    EXPECT_EQ(sat.descargas("4E80345D_01"), 1);
    EXPECT_EQ(sat.descargas("4E80345D_02"), 2);
    EXPECT_TRUE(log.contains("4E80345D_01 ya estaba descargado y desempacado."));
}

TEST_F(Pages, InvalidTokenThreeTimesEndsTheVerification) {
    ScriptedInteraction ui;
    request_file(kEntry, "4e80345d");
    credentials(validar, ui, test_fiel().password);
    FakeSat::Estado cero{"0", "300", "5000", "Token invalido", 0, {}};
    // Traced: invalid, in process, invalid, invalid. The verification ends after the fourth
    // answer, so the final "3" is never used. Invalid-token answers add up over the loop: the
    // in-process answer between them does not reset the count to zero.
    sat.verificaciones({cero, {"2", "5000", "5000", "", 0, {}}, cero, cero, {"3"}});
    ui.expect_message(true);
    validar->valitade_request(true);
    EXPECT_EQ(ui.messages().back(), "Hubo un error al verificar la solicitud.");
    EXPECT_EQ(sat.verificaciones_hechas(), 4);

    // With repeat off a single state 0 ends quietly.
    sat.verificaciones({cero});
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().size(), 2);
    EXPECT_EQ(sat.verificaciones_hechas(), 5);
}

TEST_F(Pages, FailedPackageKeepsTheOthersZipped) {
    ScriptedInteraction ui;
    LogCapture log;
    request_file(kEntry, "4e80345d");
    credentials(validar, ui, test_fiel().password);
    sat.paquete("P_01", zip_of("uuid-1.xml", "<a/>"));
    // With a failure count of 2 both attempts fail, so the page gives up on P_02. P_01's ZIP stays
    // on disk, and no entry folder is created because nothing is unpacked while any package is
    // missing.
    sat.paquete("P_02", zip_of("uuid-2.xml", "<b/>"), 2);  // fails, and fails again
    sat.verificaciones({{"3", "5000", "5000", "", 2, {"P_01", "P_02"}}});
    const fs::path target = dir / "destino";
    fs::create_directories(target);
    ui.expect_message(true);
    ui.expect_directory(QString::fromStdString(target.string()));
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().back(),
              "La descarga no se completó con éxito. Asegúrate de que<br>tu conexión a internet esté activa. Este "
              "problema puede<br>presentarse si la solicitud ya ha sido descargada<br>anteriormente o si el "
              "servicio web del SAT no está<br>operando correctamente.");
    EXPECT_TRUE(fs::exists(target / "P_01.zip"));
    EXPECT_FALSE(fs::exists(target / "P_02.zip"));
    EXPECT_FALSE(fs::exists(target / kEntry));
    EXPECT_TRUE(log.contains("Error al descargar paquete P_02: Error: El servicio del SAT respondió con un error "
                             "(s:Server): Error no controlado"));

    // No folder chosen.
    ui.expect_message(true);
    // An empty answer to the folder dialog counts as no folder chosen.
    ui.expect_directory("");
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().back(), "No se ha seleccionado un directorio.");
}

TEST_F(Pages, StopDuringTheWaitAndDelete) {
    ScriptedInteraction ui;
    LogCapture log;
    // A 60-second wait means that only the stop button, clicked after 500 ms, can end the loop.
    // Finishing well under 30 s shows that the wait can be interrupted.
    setenv("DOVREL_SAT_VERIFICACION_ESPERA_MS", "60000", 1);
    request_file(kEntry, "4e80345d");
    credentials(validar, ui, test_fiel().password);
    sat.verificaciones({{"2", "5000", "5000", "", 0, {}}});
    ui.expect_message(true);
    QTimer::singleShot(500, [&] { validar->ui.stop_button->click(); });
    QElapsedTimer t;
    t.start();
    validar->valitade_request(true);
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_EQ(ui.messages().back(), "Validación detenida.");
    EXPECT_TRUE(log.contains("Validación detenida."));
    // Only the first verification happens; the stop comes during the wait before the second.
    EXPECT_EQ(sat.verificaciones_hechas(), 1);
    EXPECT_TRUE(validar->ui.stop_button->isHidden());
    EXPECT_TRUE(validar->ui.pass_input->isEnabled());

    ui.expect_message(true);
    // The confirmation is answered yes. The request file goes, and the list empties.
    validar->delete_request();
    EXPECT_FALSE(fs::exists(dir / kCarpetaSolicitudes / (std::string(kEntry) + ".txt")));
    EXPECT_TRUE(log.contains(std::string("La solicitud ") + kEntry + " se ha eliminado."));
    EXPECT_EQ(validar->ui.listWidget->count(), 0);
}

namespace {

// The grab is converted to RGB32 so that pixel() and qGray compare the same way on any platform.
QImage shot_of(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The box around the pixels of `image` inside `area` that stand out from the
// field's grey face (rgb 50) by more than a border or anti-aliasing does.
QRect ink_box(const QImage& image, const QRect& area) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) > 90) box |= QRect(x, y, 1, 1);
    return box;
}

int brightest(const QImage& image, const QRect& area) {
    int best = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, qGray(image.pixel(x, y)));
    return best;
}

}  // namespace

// No installed font has the arrow characters these buttons once showed:
// they are painted, the back arrow with its head on the left.
TEST_F(Pages, BackAndRefreshButtonsAreDrawnArrows) {
    // arrow_head_side must return -1 for each back button, which this test takes as the arrow's
    // head being on the left.
    for (QPushButton* back : {solicitud->ui.page_button, validar->ui.page_button}) {
        EXPECT_TRUE(back->text().isEmpty());
        ASSERT_FALSE(back->icon().isNull());
        EXPECT_EQ(test::arrow_head_side(back), -1);
    }
    QPushButton* refresh = validar->ui.refresh_button;
    EXPECT_TRUE(refresh->text().isEmpty());
    ASSERT_FALSE(refresh->icon().isNull());
    // A white ring on the blue face: white in three quarters around the
    // middle, the middle itself blue.
    const QImage shot = shot_of(refresh);
    // Four quadrants meeting at the centre. A ring shows a pixel of gray 200 or more in at least
    // three of them, while the centre pixel stays below 150.
    const int cx = shot.width() / 2, cy = shot.height() / 2;
    int quarters = 0;
    for (const QRect& q : {QRect(0, 0, cx, cy), QRect(cx, 0, cx, cy), QRect(0, cy, cx, cy), QRect(cx, cy, cx, cy)})
        quarters += brightest(shot, q.intersected(shot.rect())) >= 200;
    EXPECT_GE(quarters, 3);
    EXPECT_LT(qGray(shot.pixel(cx, cy)), 150);
}

// Drop-down marks point down; the calendar's month buttons point away from
// each other (the previous-month one is the next-month one mirrored).
TEST_F(Pages, DropDownMarksPointDownAndMonthButtonsApart) {
    auto& s = solicitud->ui;
    for (QWidget* field : {static_cast<QWidget*>(s.tipo_datos_input), static_cast<QWidget*>(s.in_date_input)}) {
        SCOPED_TRACE(field->objectName().toStdString());
        const QImage shot = shot_of(field);
        // The mark is searched in the field's right 24 pixels, with 3 pixels left clear at the top
        // and bottom. The inked box must be taller than it is wide.
        const QRect mark = ink_box(shot, QRect(shot.width() - 24, 3, 21, shot.height() - 6));
        ASSERT_FALSE(mark.isEmpty()) << "no drop-down mark";
        EXPECT_GT(mark.height(), mark.width());
    }

    QCalendarWidget* calendar = s.in_date_input->calendarWidget();
    ASSERT_NE(calendar, nullptr);
    calendar->ensurePolished();
    // The calendar is polished and sized to its hint so that the month buttons are laid out before
    // they are grabbed.
    calendar->resize(calendar->sizeHint());
    auto* prev = calendar->findChild<QToolButton*>("qt_calendar_prevmonth");
    auto* next = calendar->findChild<QToolButton*>("qt_calendar_nextmonth");
    ASSERT_TRUE(prev && next);
    const QImage before = shot_of(prev), after = shot_of(next);
    ASSERT_EQ(before.size(), after.size());
    const QImage mirrored = after.mirrored(true, false);
    int same_as_next = 0, off_mirror = 0, ink = 0;
    // Pixels are counted where the previous-month button differs by more than 40 gray levels from
    // the next-month button, and from its mirror image. The buttons must differ directly but match
    // the mirror at no more than two pixels.
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            ink += qGray(before.pixel(x, y)) > 110;
            same_as_next += std::abs(qGray(before.pixel(x, y)) - qGray(after.pixel(x, y))) > 40;
            off_mirror += std::abs(qGray(before.pixel(x, y)) - qGray(mirrored.pixel(x, y))) > 40;
        }
    EXPECT_GT(ink, 4) << "no arrow drawn";
    EXPECT_GT(same_as_next, 4) << "both buttons point the same way";
    EXPECT_LE(off_mirror, 2);
}

// Captions fit their text, at the test platform's font and at a desktop's
// larger one; a 16-character password shows whole once masked; the FIEL
// paths are elided in the middle, whole in the tooltip.
TEST_F(Pages, TextsFitTheirFields) {
    // 0 keeps the platform's default font; 11 sets an 11-point DejaVu Sans on the parents before
    // setupUi. Forms are built fresh for this, because the fixture's pages were laid out at the
    // default font.
    for (int points : {0, 11}) {
        SCOPED_TRACE(points);
        QWidget request_page, verify_page;
        if (points) {
            QFont wide(QStringLiteral("DejaVu Sans"), points);
            request_page.setFont(wide);
            verify_page.setFont(wide);
        }
        Ui_Solicitud request_form;
        request_form.setupUi(&request_page);
        Ui_Validar verify_form;
        verify_form.setupUi(&verify_page);
        QList<QLabel*> labels = request_page.findChildren<QLabel*>();
        labels += verify_page.findChildren<QLabel*>();
        for (QLabel* label : labels) {
            SCOPED_TRACE(label->text().toStdString());
            const QRect box = label->contentsRect();
            const int flags = Qt::AlignCenter | (label->wordWrap() ? Qt::TextWordWrap : 0);
            // The space the label needs is measured with the same alignment and wrapping as the
            // label, inside its contents rectangle. Width and height must both fit.
            const QRect need = label->fontMetrics().boundingRect(box, flags, label->text());
            EXPECT_LE(need.width(), box.width());
            EXPECT_LE(need.height(), box.height());
        }
        // Captions stay clear of their fields.
        EXPECT_LT(request_form.tipo_comprobante->geometry().right(), request_form.tipo_comprobante_input->x());
        EXPECT_FALSE(request_form.tipo_comprobante->geometry().intersects(request_form.tipo_consulta->geometry()));
    }

    QLineEdit* password = solicitud->ui.pass_input;
    password->setText(QStringLiteral("Abcdefgh12345678"));
    // Without focus, PasswordEchoOnEdit shows the masked text that the shot measures.
    password->clearFocus();
    const QImage shot = shot_of(password);
    // The lit span across the middle rows, left of the clear button, holds
    // all sixteen marks: a field too narrow scrolls the first ones away.
    int first = -1, last = -1;
    // Each column left of the last 24 pixels is lit if its 10 middle rows hold a pixel brighter
    // than 150. `first` and `last` bound the visible marks.
    for (int x = 0; x < shot.width() - 24; ++x)
        if (brightest(shot, QRect(x, shot.height() / 2 - 5, 1, 10)) > 150) {
            if (first < 0) first = x;
            last = x;
        }
    const QFontMetrics metrics = password->fontMetrics();
    ASSERT_GE(first, 0);
    EXPECT_GT(first, 4) << "the bullets run into the left edge";
    // The lit span must reach the advance of all sixteen marks less one mark's advance. That
    // allows for the blank sides of the end marks, but fails if the field has scrolled a whole
    // mark out of view.
    EXPECT_GE(last - first + 1, metrics.horizontalAdvance(password->displayText()) -
                                    metrics.horizontalAdvance(password->displayText().left(1)));

    const QString path = QStringLiteral("/home/contadora/Documentos/FIEL vigente/EKU9003173C9_20230517.cer");
    // The field must be a CampoRuta. text() and the tooltip keep the whole path, while
    // shown_text() holds the elided form with an ellipsis (U+2026) that fits the width.
    auto* cer = dynamic_cast<forms::CampoRuta*>(solicitud->ui.cer_input);
    ASSERT_NE(cer, nullptr);
    cer->setText(path);
    EXPECT_EQ(cer->text(), path);
    EXPECT_EQ(cer->toolTip(), path);
    const QString shown = cer->shown_text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".cer"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(cer->fontMetrics().horizontalAdvance(shown), cer->width());
    cer->grab();  // paints through the elided text
}

// The selected request is visibly highlighted; while "Validar en bucle" runs
// the list and the password look disabled.
TEST_F(Pages, CurrentRequestHighlightedAndLockedControlsLookDisabled) {
    ScriptedInteraction ui;
    LogCapture log;
    setenv("DOVREL_SAT_VERIFICACION_ESPERA_MS", "60000", 1);
    request_file(kEntry, "4e80345d");
    request_file("241225 R C To 3173C9 1 Dec 24 - 9 Dec 24", "otra");
    credentials(validar, ui, test_fiel().password);
    QListWidget* list = validar->ui.listWidget;
    ASSERT_EQ(list->count(), 2);
    // Focus is moved off the list, so the highlight is checked in the list's unfocused state.
    validar->ui.request_button->setFocus();
    // The item rectangle is in viewport coordinates. The shot is of the whole list, so the
    // viewport's offset inside the frame is added.
    const QRect first_item = list->visualItemRect(list->item(0)).translated(list->viewport()->pos());
    auto item_middle = [&](const QImage& shot) {
        return QColor(shot.pixel(first_item.left() + 4, first_item.center().y()));
    };
    const QColor at_rest = item_middle(shot_of(list));
    EXPECT_GT(at_rest.blue(), 180);
    EXPECT_LT(at_rest.red(), 60);
    QLineEdit* password = validar->ui.pass_input;
    const QRect typed = password->rect().adjusted(6, 6, -30, -6);  // left of the clear button
    const int password_at_rest = brightest(shot_of(password), typed);
    EXPECT_GE(password_at_rest, 200);

    sat.verificaciones({{"2", "5000", "5000", "", 0, {}}});
    ui.expect_message(true);
    QColor locked;
    int password_locked = 0, list_text_locked = 0;
    // The shots are taken inside the loop, 500 ms in, while the list and password are locked. Then
    // the stop button ends the loop so valitade_request can return.
    QTimer::singleShot(500, [&] {
        const QImage list_shot = shot_of(list);
        locked = item_middle(list_shot);
        list_text_locked = brightest(list_shot, list->rect().adjusted(2, 2, -2, -2));
        password_locked = brightest(shot_of(password), typed);
        validar->ui.stop_button->click();
    });
    validar->valitade_request(true);
    EXPECT_LT(locked.blue(), 150);
    EXPECT_LT(list_text_locked, 150);
    EXPECT_LT(password_locked, 150);
}

// Offline with the right password: the pages say that SAT could not be
// reached, and why, instead of blaming the credentials or the request file.
TEST_F(Pages, NoConnectionIsSaidAsSuch) {
    ScriptedInteraction ui;
    LogCapture log;
    request_file(kEntry, "4e80345d");
    credentials(solicitud, ui, test_fiel().password);
    credentials(validar, ui, test_fiel().password);
    // The authentication address points at a loopback port that nothing listens on, so both pages
    // fail at connecting rather than at signing or parsing.
    setenv("DOVREL_SAT_AUTH_URL", ("https://127.0.0.1:" + std::to_string(test::unused_port())).c_str(), 1);
    solicitud->request();
    validar->valitade_request(false);
    const QStringList shown = ui.messages();
    ASSERT_EQ(shown.size(), 2);
    for (const QString& m : shown) {
        EXPECT_TRUE(m.startsWith("No hay conexión con el servicio del SAT: ")) << m.toStdString();
        EXPECT_GT(m.size(), QString("No hay conexión con el servicio del SAT: ").size());  // the reason
    }
    EXPECT_FALSE(log.contains("Los datos de acceso son incorrectos."));
    EXPECT_FALSE(log.contains("Error al subir la información contenida en el txt."));
    // No request file beside the one the verification read.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / kCarpetaSolicitudes), fs::directory_iterator()), 1);
}

// The request page asks the ledger before sending a CFDI request: an open
// identical one is shown instead, the period's last request needs a "Sí",
// and a third is refused with both ids. The verification page records the
// states that settle them.
TEST_F(Pages, RequestPageAppliesTheQuotaGuards) {
    ScriptedInteraction ui;
    LogCapture log;
    credentials(solicitud, ui, test_fiel().password);
    credentials(validar, ui, test_fiel().password);
    solicitud->ui.in_date_input->setDate({2024, 12, 1});
    solicitud->ui.en_date_input->setDate({2024, 12, 9});
    const QString guardada = "La solicitud se ha guardado, podrá validar el estatus en cualquier<br>momento, aunque la "
                             "rapidez para obtener la descarga dependerá<br>del servicio web del SAT.";
    // Verifies the listed request once; SAT says finished, the download is declined.
    const auto settle = [&] {
        validar->refresh();
        sat.verificaciones({{"3", "5000", "5000", "", 0, {}}});
        ui.expect_message(false);
        validar->valitade_request(false);
    };

    solicitud->request();
    ASSERT_EQ(requests_sent(), 1u);
    // An identical request is still open, so the page shows its id and file instead of sending.
    // The notice has only one button.
    solicitud->request();
    EXPECT_EQ(requests_sent(), 1u);
    EXPECT_EQ(ui.messages().back(), "Ya hay una solicitud idéntica abierta en el SAT: d49af78d-1c80-4221-a48d-345ace91626b "
                                    "(" + QString(kEntry) + ".txt).<br>No se envió otra; verifique esa solicitud.");
    EXPECT_FALSE(ui.shown.back().two_buttons);

    settle();
    const QString ultima = "Este periodo ya se solicitó una vez: d49af78d-1c80-4221-a48d-345ace91626b.<br>El SAT solo "
                           "permite dos solicitudes idénticas de CFDI; esta sería la última para este periodo.<br>"
                           "¿Desea enviarla?";
    // After settling, one identical request remains in SAT's allowance. The page asks first, and a
    // "no" sends nothing.
    ui.expect_message(false);
    solicitud->request();
    EXPECT_EQ(ui.messages().back(), ultima);
    EXPECT_EQ(ui.shown.back().ok, "Sí");
    EXPECT_EQ(requests_sent(), 1u);
    EXPECT_TRUE(log.contains("Proceso cancelado."));

    sat.id_solicitud = "segunda-0000";
    ui.expect_message(true);  // the last request: yes
    // The second "yes" is needed because the new request's file name equals the first one's: same
    // day, same parameters.
    ui.expect_message(true);  // replace the file of the same name: yes
    solicitud->request();
    // The last-request question comes two messages before the end, followed by the replace
    // question and then the saved notice.
    EXPECT_EQ(ui.messages()[ui.messages().size() - 3], ultima);
    EXPECT_EQ(ui.messages().back(), guardada);
    EXPECT_EQ(requests_sent(), 2u);

    settle();
    // Two identical requests are now on record, so the third is refused as a warning that lists
    // both ids, and no question is asked.
    solicitud->request();
    EXPECT_EQ(ui.messages().back(), "Este periodo ya se solicitó dos veces: d49af78d-1c80-4221-a48d-345ace91626b, "
                                    "segunda-0000.<br>El SAT no acepta una tercera solicitud idéntica de CFDI; no se envió.");
    EXPECT_EQ(ui.message_titles().back(), "Advertencia");
    EXPECT_EQ(requests_sent(), 2u);

    // Metadata of the same period is not limited.
    solicitud->ui.tipo_datos_input->setCurrentText("Metadata");
    solicitud->request();
    EXPECT_EQ(ui.messages().back(), guardada);
    EXPECT_EQ(requests_sent(), 3u);
    EXPECT_TRUE(ui.done());
}

// The list shows each request's state from the ledger, and a download
// through the page counts its packages there.
TEST_F(Pages, VerificationPageShowsTheLedgerState) {
    ScriptedInteraction ui;
    request_file(kEntry, "4e80345d");
    credentials(validar, ui, test_fiel().password);
    ASSERT_EQ(validar->ui.listWidget->count(), 1);
    QListWidgetItem* item = validar->ui.listWidget->item(0);
    // Before any verification, the tooltip says the request has not been verified and how long ago
    // it was made.
    EXPECT_TRUE(item->toolTip().startsWith("Último estado: sin verificar\nSolicitada hace ")) << item->toolTip().toStdString();

    sat.verificaciones({{"2", "5000", "5000", "", 0, {}}});
    validar->valitade_request(false);
    item = validar->ui.listWidget->item(0);
    EXPECT_EQ(item->text(), kEntry);
    EXPECT_TRUE(item->toolTip().startsWith("Último estado: En proceso, hace menos de 1 min\n")) << item->toolTip().toStdString();

    sat.paquete("4E80345D_01", zip_of("a.xml", "<a/>"));
    // Five failures outlast the two attempts the page makes, so the second package is never saved.
    // Its ledger record shows intentos 2.
    sat.paquete("4E80345D_02", zip_of("b.xml", "<b/>"), 5);  // keeps failing
    sat.verificaciones({{"3", "5000", "5000", "", 2, {"4E80345D_01", "4E80345D_02"}}});
    const fs::path target = dir / "destino";
    fs::create_directories(target);
    ui.expect_message(true);
    ui.expect_directory(QString::fromStdString(target.string()));
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().back(), QString(kFalloDescarga));
    item = validar->ui.listWidget->item(0);
    EXPECT_TRUE(item->toolTip().startsWith("Último estado: Terminada, hace menos de 1 min\n")) << item->toolTip().toStdString();
    EXPECT_TRUE(item->toolTip().endsWith("\nPaquetes guardados: 1/2")) << item->toolTip().toStdString();
    // The saved package is recorded with one delivery, a 64-character SHA-256 hex digest and the
    // ZIP's absolute path under the chosen folder.
    const PaqueteRegistrado p = Ledger(ledger).paquete("4E80345D_01");
    EXPECT_EQ(p.entregas, 1);
    EXPECT_EQ(p.sha256.size(), 64u);
    EXPECT_EQ(p.zip, (target / "4E80345D_01.zip").string());
    EXPECT_EQ(Ledger(ledger).paquete("4E80345D_02").intentos, 2);
    EXPECT_TRUE(ui.done());
}

// A damaged ledger is named once on each page; both keep working without it.
TEST_F(Pages, DamagedLedgerIsSaidAndThePagesWorkWithoutIt) {
    fs::create_directories(ledger.parent_path());
    // 4096 bytes of 0x01 are not a database the ledger can open. The file's bytes are kept so that
    // the test can show the pages never rewrite it.
    std::ofstream(ledger, std::ios::binary) << std::string(4096, '\x01');
    const std::string before = test::read_file(ledger.string());
    ScriptedInteraction ui;
    credentials(solicitud, ui, test_fiel().password);
    solicitud->ui.in_date_input->setDate({2024, 12, 1});
    solicitud->ui.en_date_input->setDate({2024, 12, 9});
    solicitud->request();
    ASSERT_EQ(ui.messages().size(), 2);
    EXPECT_TRUE(ui.messages()[0].contains(QString::fromStdString(ledger.string()))) << ui.messages()[0].toStdString();
    EXPECT_TRUE(ui.messages()[0].endsWith("<br>La solicitud se enviará sin consultar el registro de descargas."));
    EXPECT_TRUE(ui.messages()[1].startsWith("La solicitud se ha guardado"));
    EXPECT_EQ(requests_sent(), 1u);

    credentials(validar, ui, test_fiel().password);
    ASSERT_EQ(ui.messages().size(), 3);
    EXPECT_TRUE(ui.messages()[2].endsWith("<br>Las solicitudes se verifican y descargan sin el registro de descargas."));
    sat.verificaciones({{"2", "5000", "5000", "", 0, {}}});
    validar->valitade_request(false);
    validar->refresh();
    // The damaged ledger is named once per page. Verifying and refreshing add only the state
    // message.
    EXPECT_EQ(ui.messages().size(), 4);  // the state, and no second word about the ledger
    EXPECT_TRUE(ui.messages().back().startsWith("<b>Solicitud en proceso</b>"));
    EXPECT_TRUE(test::read_file(ledger.string()) == before);
    EXPECT_TRUE(ui.done());
}

// Another run holds the ledger (a scheduled synchronisation): the request
// page says so and sends nothing, rather than spend a request unguarded.
TEST_F(Pages, LedgerHeldByAnotherRunStopsTheRequest) {
    // A second Ledger on the same path takes the run lock, as another run would. The request page
    // must then stop before sending anything and before creating the requests folder.
    Ledger other(ledger);
    other.lock_run();
    ScriptedInteraction ui;
    credentials(solicitud, ui, test_fiel().password);
    solicitud->request();
    EXPECT_EQ(ui.messages(), QStringList{"Otra ejecución de Dovrel CFDI está usando el registro de descargas " +
                                         QString::fromStdString(ledger.string()) +
                                         "; espere a que termine y vuelva a intentarlo."});
    EXPECT_EQ(requests_sent(), 0u);
    EXPECT_FALSE(fs::exists(dir / kCarpetaSolicitudes));
}
