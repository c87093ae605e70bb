/*
 * Fills the generated form once, in the constructor, with the title, version, picture, link and
 * year; nothing is refreshed afterwards. The form is a plain pointer that the destructor frees,
 * while the scene is a child of the dialog and goes with it.
 */
#include "app/AboutUsForm.h"

#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "ui_AboutUsForm.h"

#include <QDate>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPixmap>

AboutUsForm::AboutUsForm(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_AboutUsForm)
    , movable(this)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    ui->lbProduct->setText(QStringLiteral("%1 v%2").arg(PlatformTexts::productTitle(), QStringLiteral("3.1.22")));

    auto* scene = new QGraphicsScene(this);
    // Scaling to a height keeps the proportions: a 200 by 100 picture becomes 128 by 64.
    scene->addPixmap(QPixmap(QStringLiteral(":main")).scaledToHeight(64, Qt::FastTransformation));
    ui->picApp->setStyleSheet(QStringLiteral("background:Transparent;border:0;"));
    ui->picApp->setScene(scene);

    // The home page opens through the one desktop opener; without a host the
    // line stays empty.
    ui->lbHomePage->setOpenExternalLinks(false);
    connect(ui->lbHomePage, &QLabel::linkActivated, this, [](const QString& link) { g_openLink(link); });
    const QString home = AppSettings::webServiceUrl(QStringLiteral("/pardolex-for-mac.html"));
    // The single argument fills both places, so the escaped address is the link's target and its
    // visible text.
    if (!home.isEmpty())
        ui->lbHomePage->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(home.toHtmlEscaped()));

    ui->lbCopyRight->setText(tr("Copyright %1 Vellomarine. All rights reserved.").arg(QDate::currentDate().year()));
}

AboutUsForm::~AboutUsForm() { delete ui; }
