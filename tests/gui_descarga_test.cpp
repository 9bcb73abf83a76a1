// The request and verification pages driven offscreen with scripted dialogs,
// against the loopback stand-in of SAT's services (which checks every
// signature and attribute it receives), with the test FIEL.
#include <gtest/gtest.h>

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

#include <clocale>
#include <filesystem>
#include <fstream>
#include <zip.h>

#include "download/solicitud.h"
#include "download/solicitud_screen.h"
#include "download/validar_screen.h"
#include "gui_support.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;
using dovrel::test::LogCapture;
using dovrel::test::ScriptedInteraction;
using dovrel::test::test_fiel;

namespace {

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

const char* kEntry = "241225 E C To 3173C9 1 Dec 24 - 9 Dec 24";

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        test::gui_app();
        std::setlocale(LC_TIME, "C");
        old_cwd = fs::current_path();
        fs::current_path(dir);
        sat.use();
        setenv("DOVREL_SAT_VERIFICACION_ESPERA_MS", "150", 1);
        stack_owner = std::make_unique<QStackedWidget>();
        stack = stack_owner.get();
        stack->addWidget(new QWidget);
        stack->addWidget(new QWidget);
        solicitud = new Solicitud(nullptr, QDate(2024, 12, 25));
        validar = new Validar;
        stack->addWidget(solicitud);
        stack->addWidget(validar);
        stack->show();
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    // Chooses the FIEL files and types the password (with a pasted line end).
    template <typename Page>
    void credentials(Page* page, ScriptedInteraction& ui, const std::string& password) {
        ui.expect_open_file(QString::fromStdString(test_fiel().cer_path));
        page->cer_directory();
        ui.expect_open_file(QString::fromStdString(test_fiel().key_path));
        page->key_directory();
        page->ui.pass_input->setText(QString::fromStdString(password));
    }
    void request_file(const std::string& entry, const std::string& id) {
        fs::create_directories(dir / kCarpetaSolicitudes);
        std::ofstream(dir / kCarpetaSolicitudes / (entry + ".txt")) << "{\"id_solicitud\": \"" + id + "\"}";
    }

    FakeSat sat;
    fs::path old_cwd;
    TempDir made{"gui_descarga"};
    fs::path dir = made.path();
    std::unique_ptr<QStackedWidget> stack_owner;
    QStackedWidget* stack = nullptr;
    Solicitud* solicitud = nullptr;
    Validar* validar = nullptr;
};

}  // namespace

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
    std::vector<QWidget*> chain;
    QWidget* w = order.front();
    do {
        if (std::find(order.begin(), order.end(), w) != order.end()) chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != order.front() && chain.size() < order.size());
    EXPECT_EQ(chain, order);
    stack->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(stack));
    // Each page asks to leave; start-up shows the menu then.
    QSignalSpy leave_solicitud(solicitud, &Solicitud::back);
    QSignalSpy leave_validar(validar, &Validar::back);
    for (auto [page, spy] : {std::pair<QWidget*, QSignalSpy*>{solicitud, &leave_solicitud},
                             std::pair<QWidget*, QSignalSpy*>{validar, &leave_validar}}) {
        stack->setCurrentWidget(page);
        QTest::keyClick(page, Qt::Key_Escape, Qt::ShiftModifier);
        // The shortcut animates the button's click, which lands a moment later.
        EXPECT_TRUE(QTest::qWaitFor([spy] { return spy->count() == 1; }, 2000));
    }
}

TEST_F(Pages, RequestAcceptedWritesTheFileAndAsksBeforeReplacing) {
    ScriptedInteraction ui;
    LogCapture log;
    credentials(solicitud, ui, test_fiel().password + "\n");
    EXPECT_EQ(solicitud->ui.rfc_input->text(), "EKU9003173C9");
    solicitud->ui.tipo_consulta_input->setCurrentText("Recibidos");
    solicitud->ui.tipo_comprobante_input->setCurrentText("Nómina");
    solicitud->ui.in_date_input->setDate({2024, 12, 1});
    solicitud->ui.en_date_input->setDate({2024, 12, 9});
    solicitud->request();

    const fs::path file = dir / kCarpetaSolicitudes / "241225 R C Nó 3173C9 1 Dec 24 - 9 Dec 24.txt";
    ASSERT_TRUE(fs::exists(fs::u8path(file.string())));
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
    bool folder_line = false;
    for (const auto& l : log.lines()) folder_line |= l.find(" 2") != std::string::npos && l.ends_with(" Directorio creado.\n");
    EXPECT_TRUE(folder_line);
    auto got = sat.recibidas();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].atributos["FechaInicial"], "2024-12-01T00:00:00");
    EXPECT_EQ(got[0].atributos["FechaFinal"], "2024-12-09T23:59:59");
    EXPECT_EQ(got[0].atributos["TipoComprobante"], "N");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(test_fiel().password), std::string::npos) << line;

    // Same parameters again: the question; declining keeps the old file.
    std::ofstream(file) << "viejo";
    ui.expect_message(false);
    solicitud->request();
    EXPECT_TRUE(log.contains("Proceso cancelado."));
    EXPECT_EQ(test::read_file(file.string()), "viejo");
    EXPECT_EQ(ui.shown.back().text, "Ya existe una solicitud con los mismos parámetros,<br>¿Desea reemplazarla?");
    EXPECT_EQ(ui.shown.back().ok, "Sí");
    EXPECT_EQ(sat.recibidas().size(), 1u);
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
    ASSERT_EQ(validar->ui.listWidget->count(), 1);
    EXPECT_EQ(validar->ui.listWidget->currentItem()->text(), kEntry);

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
    sat.paquete("4E80345D_01", zip_of("uuid-1.xml", "<a/>"));
    sat.paquete("4E80345D_02", zip_of("uuid-2.xml", "<b/>"), 1);  // fails once, then arrives
    FakeSat::Estado listo{"3", "5000", "5000", "Solicitud Aceptada", 12345, {"4E80345D_01", "4E80345D_02"}};
    sat.verificaciones({{"1", "5000", "5000", "Solicitud Aceptada", 0, {}},
                        {"0", "300", "5000", "Token invalido", 0, {}},
                        {"2", "5000", "5000", "Solicitud Aceptada", 0, {}},
                        listo});
    QStringList labels;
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
    EXPECT_EQ(sat.autenticaciones(), 5);  // one per pass, and a fresh token for the retry
    const QStringList m = ui.messages();
    ASSERT_EQ(m.size(), 3);
    EXPECT_EQ(m[0], "Se validará la solicitud cada 20 segundos, por tiempo indefinido.");
    EXPECT_EQ(m[1], "<b>Descarga disponible</b><br>\n    Número de CFDI: 12,345<br>\n    Número de paquetes: 2<br>\n    "
                    "¿Desea realizar la descarga?");
    EXPECT_EQ(m[2], "<b>Solicitud exitosa</b><br>\n    Número de CFDI: 12,345");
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
    ui.expect_directory("");
    validar->valitade_request(false);
    EXPECT_EQ(ui.messages().back(), "No se ha seleccionado un directorio.");
}

TEST_F(Pages, StopDuringTheWaitAndDelete) {
    ScriptedInteraction ui;
    LogCapture log;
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
    EXPECT_EQ(sat.verificaciones_hechas(), 1);
    EXPECT_TRUE(validar->ui.stop_button->isHidden());
    EXPECT_TRUE(validar->ui.pass_input->isEnabled());

    ui.expect_message(true);
    validar->delete_request();
    EXPECT_FALSE(fs::exists(dir / kCarpetaSolicitudes / (std::string(kEntry) + ".txt")));
    EXPECT_TRUE(log.contains(std::string("La solicitud ") + kEntry + " se ha eliminado."));
    EXPECT_EQ(validar->ui.listWidget->count(), 0);
}
