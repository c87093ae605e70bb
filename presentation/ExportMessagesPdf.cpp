#include "presentation/ExportMessagesPdf.h"

#include <QDir>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>

#include <stdexcept>

ExportMessagesPdf::ExportMessagesPdf(const QString& path, const QString& finalPath)
    : m_printer(QPrinter::ScreenResolution)
    , m_finalPath(finalPath.isEmpty() ? path : finalPath)
{
    // The preview's printer but always PDF into a file; portrait by default.
    m_printer.setPageSize(QPageSize(QPageSize::A4));
    m_printer.setOutputFormat(QPrinter::PdfFormat);
    m_printer.setOutputFileName(path);
    m_printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
    // Begins painting, which creates (or replaces) the file and paints page 1.
    m_pages.reset(&m_printer);
}

ExportMessagesPdf::~ExportMessagesPdf() = default;

void ExportMessagesPdf::init()
{
    if (!m_pages.painter.isActive())
        throw std::runtime_error(
            tr("Failed to create the PDF file %1.").arg(QDir::toNativeSeparators(m_finalPath)).toUtf8().toStdString());
}

void ExportMessagesPdf::write(_KikMessage& message) { m_pages.print(&message); }

void ExportMessagesPdf::uninit() { m_pages.end(); }
