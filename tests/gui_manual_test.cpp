// tests/gui_manual_test.cpp
//
// The user manual installed beside the program: every picture it shows
// exists, both in the sources and in the build folder where CMake copies the
// data. With DOVREL_SCREENSHOTS_DIR set (scripts/screenshots.sh does it), the
// screens' forms are also drawn offscreen into that folder, so the manual's
// pictures are those of the widgets the program builds.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "forms/login_ui.h"
#include "forms/menu_ui.h"
#include "forms/solicitud_ui.h"
#include "forms/util_ui.h"
#include "forms/validar_ui.h"
#include "gui_support.h"

namespace dovrel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kManual = "Manual de usuario Dovrel CFDI.html";

QStringList manual_images(const fs::path& manual) {
    std::ifstream in(manual, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    QStringList found;
    const QRegularExpression src(QStringLiteral(R"re(<img\b[^>]*\bsrc="([^"]+)")re"));
    for (const auto& m : src.globalMatch(QString::fromStdString(text.str())))
        found << QUrl::fromPercentEncoding(m.captured(1).toUtf8());
    return found;
}

TEST(Manual, EveryPictureItShowsExistsBesideIt) {
    const fs::path sources = fs::path(DOVREL_SOURCE_DIR) / "data";
    const QStringList images = manual_images(sources / kManual);
    // One picture per screen and one of a PDF page at least.
    EXPECT_GE(images.size(), 6);
    for (const fs::path& folder : {sources, fs::path(DOVREL_BINARY_DIR)}) {
        SCOPED_TRACE(folder.string());
        ASSERT_TRUE(fs::exists(folder / kManual));
        for (const QString& image : images) {
            const fs::path file = folder / fs::u8path(image.toStdString());
            EXPECT_TRUE(fs::is_regular_file(file)) << image.toStdString();
            EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull()) << image.toStdString();
        }
    }
}

void save(QWidget* form_widget, const fs::path& folder, const char* name) {
    const QString path = QString::fromStdString((folder / name).string());
    ASSERT_TRUE(form_widget->grab().save(path)) << path.toStdString();
}

// Not a check: draws the manual's pictures when asked to.
TEST(Manual, Screenshots) {
    const char* target = std::getenv("DOVREL_SCREENSHOTS_DIR");
    if (!target || !*target) GTEST_SKIP() << "DOVREL_SCREENSHOTS_DIR not set";
    gui_app();
    const fs::path folder = target;
    fs::create_directories(folder);

    QWidget login_page;
    Ui_Login login;
    login.setupUi(&login_page);
    save(login.widget, folder, "inicio.png");

    QWidget menu_page;
    Ui_Menu menu;
    menu.setupUi(&menu_page);
    menu.progressBar->hide();  // as the menu shows itself when idle
    menu.stop_button->hide();
    save(menu.widget, folder, "menu.png");

    // Sample values as a user would have them; the paths show elided.
    const QString cer = QStringLiteral("/home/contadora/FIEL/EKU9003173C9.cer");
    const QString key = QStringLiteral("/home/contadora/FIEL/Claveprivada_FIEL_EKU9003173C9.key");
    QWidget request_page;
    Ui_Solicitud request;
    request.setupUi(&request_page);
    request.cer_input->setText(cer);
    request.key_input->setText(key);
    request.rfc_input->setText(QStringLiteral("EKU9003173C9"));
    request.pass_input->setText(QStringLiteral("contraseña"));
    request.tipo_consulta_input->setCurrentIndex(1);
    request.in_date_input->setDate(QDate(2024, 11, 1));
    request.en_date_input->setDate(QDate(2024, 11, 30));
    save(request.widget, folder, "solicitar.png");

    QWidget verify_page;
    Ui_Validar verify;
    verify.setupUi(&verify_page);
    verify.stop_button->hide();
    verify.cer_input->setText(cer);
    verify.key_input->setText(key);
    verify.rfc_input->setText(QStringLiteral("EKU9003173C9"));
    verify.pass_input->setText(QStringLiteral("contraseña"));
    verify.listWidget->addItems({QStringLiteral("241201 R C To 3173C9 1 Nov 24 - 30 Nov 24"),
                                 QStringLiteral("241201 E M To 3173C9 1 Nov 24 - 30 Nov 24")});
    verify.listWidget->setCurrentRow(0);
    save(verify.widget, folder, "validar.png");

    QWidget util_page;
    Ui_Util util;
    util.setupUi(&util_page);
    save(util.widget, folder, "indicadores.png");
}

}  // namespace
}  // namespace dovrel::test
