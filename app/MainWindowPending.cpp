// Slots whose flows are not written yet: each does nothing until its flow
// is added in a file of its own beside MainWindow.cpp.
#include "app/MainWindow.h"

void MainWindow::onSMSItemSelected(QItemSelection, QItemSelection) { }
void MainWindow::miI2i() { }
void MainWindow::miI2iChat() { }
void MainWindow::miI2iAll() { }
void MainWindow::miI2iToolbar() { }
void MainWindow::miDb2i() { }
void MainWindow::miDb2iChat() { }
void MainWindow::miDb2iAll() { }
void MainWindow::miDb2iToolbar() { }
void MainWindow::miExport2ITunesBKSel() { }
void MainWindow::miExport2ITunesBKChat() { }
void MainWindow::miExport2ITunesBKAll() { }
void MainWindow::miExport2ITunesBKToolbar() { }
