// The meterview start-up, unchanged (runTool with the tool's own ToolSpec), ended at the window's
// first paint. Run by bench_startup.
#include "firstpaint.h"
#include "meterviewspec.h"
#include "qthreadapp.h"
#include "runtool.h"

namespace {

// Wraps the tool's page to hook the window while it is being built.
class WatchedPage : public ToolPage
{
public:
    explicit WatchedPage(std::unique_ptr<ToolPage> inner) : m_inner(std::move(inner)) {}
    void build(QthreadApp &window, QWidget *page,
               const std::function<void()> &createSerialLabels) override
    {
        new FirstPaint(&window);
        m_inner->build(window, page, createSerialLabels);
    }
    void onResult(int i, const QString &name, const QString &data) override
    {
        m_inner->onResult(i, name, data);
    }
    void onBut2() override { m_inner->onBut2(); }
    void onBut3() override { m_inner->onBut3(); }

private:
    std::unique_ptr<ToolPage> m_inner;
};

} // namespace

int main(int argc, char **argv)
{
    ToolSpec toolSpec = meterviewSpec();
    const auto makePage = toolSpec.makePage;
    toolSpec.makePage = [makePage] { return std::make_unique<WatchedPage>(makePage()); };
    return runTool(argc, argv, toolSpec);
}
