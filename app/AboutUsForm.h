#pragma once

#include "foundation/WinMovable.h"

#include <QDialog>

class Ui_AboutUsForm;

// The About dialog: the picture, the product title and version, the home
// page link and the notice line. Frameless; the user drags it.
class AboutUsForm : public QDialog
{
    Q_OBJECT

public:
    explicit AboutUsForm(QWidget* parent = nullptr);
    ~AboutUsForm() override;

    Ui_AboutUsForm* ui;

private:
    WinMovable movable;

    Q_DISABLE_COPY_MOVE(AboutUsForm)
};
