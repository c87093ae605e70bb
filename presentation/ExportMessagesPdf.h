#pragma once

#include "presentation/AbsFormatExport.h"
#include "presentation/KikMsgPrinter.h"

#include <QCoreApplication>
#include <QPrinter>
#include <QString>

struct _KikMessage;

// The PDF exporter: one chat's messages as an A4 PDF file, laid out by the
// same page painter as the print preview. Lives on the export job's thread.
class ExportMessagesPdf : public AbsFormatExport<_KikMessage>
{
    Q_DECLARE_TR_FUNCTIONS(ExportMessagesPdf)

public:
    // Starts the document at path (the job's temporary name beside the final
    // one); finalPath is the file the user will see, named in the error text
    // (path itself when empty).
    explicit ExportMessagesPdf(const QString& path, const QString& finalPath = QString());
    ~ExportMessagesPdf() override;

    // Throws, naming the file and the reason, when the file could not be
    // created or painting could not begin, so that a file never written is
    // never reported as exported.
    void init() override;
    // Throws once a write of the file has failed.
    void write(_KikMessage& message) override;
    // Completes the file; throws when any of its bytes did not reach it.
    void uninit() override;

private:
    void checkThrow() const;

    QPrinter m_printer; // the page set-up the file is laid out with
    PdfFile m_pdf;
    KikMsgPrinterPrivacy m_pages; // paints on m_pdf; destroyed first
    QString m_finalPath;
};
