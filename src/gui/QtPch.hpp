#pragma once

// The precompiled header of the Qt targets (the GUI library, its tests, the
// screenshot program): the Qt headers nearly every view file includes.
// Named by include path so that every clone generates the same header text
// (docs/TRAPS.md, ccache and CMake's precompiled header).

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>
