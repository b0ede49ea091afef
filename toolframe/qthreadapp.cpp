// SPDX-License-Identifier: MIT
#include "qthreadapp.h"

#include "linefacts.h"
#include "messages.h"
#include "portdiscovery.h"
#include "pushbut1.h"
#include "qthread2.h"
#include "runtool.h"
#include "theme.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace {

const QString readingText = QStringLiteral("Reading");

const QString dialogText = QStringLiteral("        Communication Error!                  ");
const QString dialogTitle = QStringLiteral("VTM");
const QString messageBefore = QStringLiteral("    ");
const QString messageAfter = QStringLiteral("        ");

constexpr int buttonWidth = 130;
constexpr int buttonTop = 128;
const QStringList baudRates = linefacts::baudRateTexts();

enum class Parent { Window, Box, Tabs, Page };

// One widget of the frame. Rows are created in order, which is also the stacking order.
struct FrameWidget
{
    QWidget *(*make)(QthreadApp &window, QWidget *parent); // also stores it in its member
    Parent parent;      // Tabs: a page of tabWidget_2, placed by the tab widget
    QString objectName; // empty: none set
    QRect geometry;
    QString text;      // a label's or button's text, a field's placeholder, a page's tab
    QStringList items; // a list's items
    const QFont *font; // null: inherited
    QString style;     // empty: none of its own
    bool fixedSize;    // can neither grow nor shrink from its geometry's size
};

// Makes a widget of the member's class and stores it in the member.
template <auto member> QWidget *make(QthreadApp &window, QWidget *parent)
{
    using Widget = std::remove_pointer_t<std::remove_reference_t<decltype(window.*member)>>;
    auto *widget = new Widget(parent);
    window.*member = widget;
    return widget;
}

void setShownText(QWidget *widget, const QString &text)
{
    if (text.isEmpty())
        return;
    if (auto *label = qobject_cast<QLabel *>(widget))
        label->setText(text);
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->setText(text);
    else if (auto *field = qobject_cast<QLineEdit *>(widget))
        field->setPlaceholderText(text);
}

void createWidgets(QthreadApp &window, std::initializer_list<FrameWidget> rows)
{
    for (const FrameWidget &row : rows) {
        QWidget *parent = nullptr;
        switch (row.parent) {
        case Parent::Window:
            parent = &window;
            break;
        case Parent::Box:
            parent = window.groupBox;
            break;
        case Parent::Tabs:
            break; // the tab widget takes it below
        case Parent::Page:
            parent = window.tab_Power;
            break;
        }
        QWidget *w = row.make(window, parent);
        if (!row.objectName.isEmpty())
            w->setObjectName(row.objectName);
        if (row.parent == Parent::Tabs) {
            window.tabWidget_2->addTab(w, row.text);
        } else {
            w->setGeometry(row.geometry);
            setShownText(w, row.text);
        }
        if (auto *list = qobject_cast<QComboBox *>(w))
            list->addItems(row.items);
        if (row.fixedSize)
            w->setFixedSize(row.geometry.size());
        if (row.font)
            w->setFont(*row.font);
        if (!row.style.isEmpty())
            w->setStyleSheet(row.style);
    }
}

} // namespace

QthreadApp::QthreadApp(ToolSpec toolSpec, QWidget *parent)
    : QWidget(parent), m_spec(std::move(toolSpec))
{
    // The programs make both at start-up, before the application; a window built elsewhere
    // (tests, tools built on the frame) gets them here.
    theme::makeFonts();
    initToolframeResources();
    buildFrame();
}

QthreadApp::~QthreadApp()
{
    // No worker may outlive the window while its thread runs: ask them all to stop first,
    // then wait for each, so that the waits overlap.
    for (QThread2 *w : m_workers)
        w->running = false;
    for (QThread2 *w : m_workers) {
        w->wait();
        delete w;
    }
    m_workers.clear();
    thread2 = nullptr;
}

void QthreadApp::buildFrame()
{
    setWindowTitle(m_spec.title);
    setFixedSize(theme::windowSize);
    setWindowIcon(QIcon(QStringLiteral("zlogo.png")));
    setStyleSheet(theme::windowStyle);

    using P = Parent;
    using namespace theme;
    // The network radio and address field lie beyond the box's right edge: the box clips them.
    // clang-format off
    createWidgets(*this, {
        // member                           parent     object name       geometry               text             items      font        style            fixed
        {make<&QthreadApp::groupBox>,       P::Window, "groupBox",       {450, 20, 550, 125},   {},              {},        nullptr,    boxStyle,        false},
        {make<&QthreadApp::linef>,          P::Box,    {},               {1500, 62, 130, 30},   "IP Address",    {},        &font_but,  fieldStyle,      true},
        {make<&QthreadApp::linef2>,         P::Box,    {},               {420, 62, 50, 30},     "1",             {},        &font_but,  fieldStyle,      true},
        {make<&QthreadApp::linef2_label>,   P::Box,    "linef2_label",   {300, 70, 100, 20},    "Modbus ID",     {},        &font_but,  borderlessStyle, false},
        {make<&QthreadApp::Serial_button>,  P::Box,    "Serial_button",  {30, 27, 80, 21},      "Serial",        {},        &font_but,  borderlessStyle, false},
        {make<&QthreadApp::Com_Select>,     P::Box,    "Com_Select",     {150, 25, 120, 30},    {},              COMs,      &font_but,  portListStyle,   false},
        {make<&QthreadApp::Baud_Select>,    P::Box,    "Baud_Select",    {420, 25, 90, 25},     {},              baudRates, &font_but,  baudListStyle,   false},
        {make<&QthreadApp::Baud_label>,     P::Box,    "Baud_label",     {300, 30, 100, 20},    "Baud Rate",     {},        &font_but,  borderlessStyle, false},
        {make<&QthreadApp::Network_button>, P::Box,    "Network_button", {3000, 67, 80, 21},    "VTM",           {},        &font_but,  borderlessStyle, false},
        {make<&QthreadApp::LogoLabel_1>,    P::Window, "Logo_label_1",   {30, -10, 380, 150},   {},              {},        nullptr,    {},              false},
        {make<&QthreadApp::weblabel>,       P::Window, "label_27",       {80, 115, 250, 20},    webAddress,      {},        &font_but3, webLabelStyle,   false},
        {make<&QthreadApp::tabWidget_2>,    P::Window, "tabWidget_2",    {-2, 170, 1400, 581},  {},              {},        nullptr,    tabStyle,        false},
        {make<&QthreadApp::tab_Power>,      P::Tabs,   "tab_Power",      {},                    m_spec.tabText,  {},        &font_but,  pageStyle,       false},
        {make<&QthreadApp::LogoLabel_3>,    P::Window, "Logo_label_3",   {1020, 30, 320, 130},  {},              {},        nullptr,    borderlessStyle, false},
        {make<&QthreadApp::logo3>,          P::Window, "logo3",          m_spec.logo3Geometry,  {},              {},        nullptr,    {},              false},
    });
    // clang-format on

    Serial_button->setChecked(true);
    Serial_button->setAutoExclusive(true);
    Baud_Select->setCurrentText(QString::number(linefacts::defaultBaud));
    pixmap1 = QPixmap(QStringLiteral(":/logo/VantrelLogosilver.png"));
    LogoLabel_1->setPixmap(pixmap1);
    weblabel->setTextFormat(Qt::PlainText);
    tabWidget_2->setAutoFillBackground(false);
    tabWidget_2->tabBar()->setAutoHide(false);
    tabWidget_2->setCurrentIndex(0);
    pixmap3 = QPixmap(QStringLiteral(":/logo/VTonlysilver.png"));
    LogoLabel_3->setPixmap(pixmap3);
    logo3->setPixmap(meterPicture());
    logo3->setScaledContents(true);

    // The tool's page content; it places the serial-number labels among its own widgets.
    if (m_spec.makePage)
        m_page = m_spec.makePage();
    if (m_page)
        m_page->build(*this, tab_Power, [this] { createSerialLabels(); });
    createSerialLabels(); // no-op when the page has made them

    const int h = m_spec.buttonHeight;
    // clang-format off
    createWidgets(*this, {
        {make<&QthreadApp::but1>, P::Window, {}, {500, buttonTop, buttonWidth, h}, m_spec.idleText,    {}, &font_but2, {}, true},
        {make<&QthreadApp::but2>, P::Window, {}, {660, buttonTop, buttonWidth, h}, m_spec.button2Text, {}, &font_but2, {}, true},
        {make<&QthreadApp::but3>, P::Window, {}, {820, buttonTop, buttonWidth, h}, m_spec.button3Text, {}, &font_but2, {}, true},
    });
    // clang-format on

    // Manages no widget; installed after everything is placed, so it moves nothing.
    grid1 = new QGridLayout(this);

    connect(but1, &QPushButton::clicked, this, &QthreadApp::on_but1);
    connect(but2, &QPushButton::clicked, this, &QthreadApp::on_but2);
    connect(but3, &QPushButton::clicked, this, &QthreadApp::on_but3);
}

void QthreadApp::createSerialLabels()
{
    if (serialCaption)
        return;
    using namespace theme;
    // clang-format off
    createWidgets(*this, {
        {make<&QthreadApp::serialCaption>, Parent::Page, m_spec.serialCaptionName, m_spec.serialCaptionGeometry, m_spec.serialCaptionText, {}, &font_but3, borderlessStyle, false},
        {make<&QthreadApp::serialValue>,   Parent::Page, m_spec.serialValueName,   m_spec.serialValueGeometry,   {},                       {}, &font_but3, valueLabelStyle, false},
    });
    // clang-format on
}

std::optional<ConnectionParams> QthreadApp::readConnection()
{
    ConnectionParams p;
    p.ASerial = Serial_button->isChecked();
    p.ACom = Com_Select->currentText();
    p.ABaud = Baud_Select->currentText();
    p.AIP = linef->text();
    p.AMI = linef2->text();
    if (p.AMI.isEmpty()) {
        p.AMI = QStringLiteral("1");
        linef2->setText(p.AMI);
    }
    // The field is free text; nothing can talk to anything but a slave address. Only the
    // dialog: the user corrects the field and keeps every other choice.
    if (!p.unitId()) {
        showDialog(messages::invalidModbusId);
        return std::nullopt;
    }
    return p;
}

void QthreadApp::on_but1()
{
    const std::optional<ConnectionParams> p = readConnection();
    if (!p)
        return;

    auto *worker =
        new QThread2(m_spec.makeSequence ? m_spec.makeSequence() : nullptr, m_spec.portFailure);
    // A port that an earlier worker still holds is waited for on the new worker's thread.
    std::vector<std::shared_ptr<const PortHold>> earlier;
    for (const QThread2 *w : m_workers)
        earlier.push_back(w->portHold());
    worker->setEarlierHolds(std::move(earlier));
    m_workers.push_back(worker);
    thread2 = worker;
    const quint64 source = ++m_starts;
    // The replaced worker runs on; if it has already ended it can go now.
    releaseFinishedWorkers();

    // A replaced worker may be just reading its parameters: it must not see the next ones.
    QObject::disconnect(m_sourceLink);
    m_sourceLink =
        connect(this, &QthreadApp::sig3, worker, &QThread2::on_source, Qt::DirectConnection);
    Q_EMIT sig3(p->ASerial, p->ACom, p->ABaud, p->AIP, p->AMI);

    // Each result is handled knowing which start sent it.
    connect(
        worker, &QThread2::sig4, this,
        [this, source](int i, const QString &name, const QString &data) {
            const QScopedValueRollback<quint64> from(m_resultSource, source);
            on_info2(i, name, data);
        },
        Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &QthreadApp::releaseFinishedWorkers,
            Qt::QueuedConnection);
    worker->start();

    if (m_spec.busyWhileReading) {
        but1->setText(readingText);
        but1->setEnabled(false);
    }
}

void QthreadApp::awaitPortFromWorkers(const QString &port) const
{
    for (const QThread2 *w : m_workers)
        w->portHold()->waitForRelease(port);
}

bool QthreadApp::resultFromReplacedWorker() const
{
    return m_resultSource != 0 && m_resultSource != m_starts;
}

void QthreadApp::releaseFinishedWorkers()
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        QThread2 *w = *it;
        if (w != thread2 && w->isFinished()) {
            it = m_workers.erase(it);
            w->deleteLater();
        } else {
            ++it;
        }
    }
}

void QthreadApp::on_but2()
{
    if (m_page)
        m_page->onBut2();
}

void QthreadApp::on_but3()
{
    if (m_page)
        m_page->onBut3();
}

void QthreadApp::on_info2(int i, const QString &name, const QString &data)
{
    const bool dongleTool = m_spec.portFailure == result::PortFailure::DongleCode;
    if (i == result::meterCode && data == QLatin1String(result::noAnswer))
        comerror(messages::meterNotFound);
    // Where the port failure comes as code 99, every 99 returns the window to idle.
    if (i == result::meterCode && !dongleTool)
        idleReset();
    if (dongleTool && i == result::dongleCode && data == QLatin1String(result::otherFailure))
        comerror(messages::reinsertDongle);
    if (i == result::otherCode) {
        comerror(Serial_button->isChecked() ? messages::checkComPort
                                            : messages::noConnectionTo + linef->text());
        return;
    }
    if (name == QLatin1String(result::serial)) {
        serialValue->setText(data);
        return;
    }
    if (m_page)
        m_page->onResult(i, name, data);
}

void QthreadApp::idleReset()
{
    if (!thread2)
        return;
    thread2->running = false;
    QThread::msleep(100);
    but1->setText(m_spec.idleText);
    but1->setEnabled(true);
    but1->setStyleSheet(theme::idleStyle);
    Com_Select->clear();
    // Port discovery is the step that can fail; the list then stays empty and the window
    // carries on without a word.
    try {
        gc::getCOMs();
    } catch (...) {
        return;
    }
    Com_Select->addItems(COMs);
}

void QthreadApp::comerror(const QString &message)
{
    idleReset();
    showDialog(message);
}

void QthreadApp::showDialog(const QString &message)
{
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(dialogText);
    box.setInformativeText(messageBefore + message + messageAfter);
    box.setWindowTitle(dialogTitle);
    box.setStyleSheet(theme::dialogStyle);
    box.exec();
}
