/*
 * Opens the viewer's address in the desktop's browser without putting it
 * on any command line, where every user of the machine could read it in
 * /proc: the browser is opened on a small page in a file only this user can
 * read (mode 0600, in a folder of mode 0700 in $XDG_RUNTIME_DIR, or else a
 * private folder in the temporary folder), which sends it on to the
 * address.  The file goes when this does.
 */
#ifndef HIX_TOOL_VIEW_BROWSER_H
#define HIX_TOOL_VIEW_BROWSER_H

#include <string>

namespace tool {

class browser_page {
public:
    browser_page() = default;
    ~browser_page();
    browser_page(const browser_page &) = delete;
    browser_page &operator=(const browser_page &) = delete;

    /* Writes the page for url and starts xdg-open (open on macOS) on it; false with why when it cannot. */
    bool open(const std::string &url, std::string &why);

private:
    std::string folder_, file_;
};

/* Whether there is a desktop to open a browser on. */
bool have_desktop();

} // namespace tool

#endif
