#!/usr/bin/python3
"""A real browser through the relay: headless Chromium, driven by selenium
and chromium-driver, loads the example application from nginx in front of
the master and xasd, fills in and submits its form, and reads the answer
from the DOM; the default page's GB2312 texts must render as the right
characters. A screenshot of the answer is kept in the build directory."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import installation  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
harness.skip_unless_ready((CHROMIUM, DRIVER))
if installation.missing():
    print("SKIPPED: missing " + ", ".join(installation.missing()))
    sys.exit(harness.SKIP)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("SKIPPED: missing python3-selenium")
    sys.exit(harness.SKIP)

SHOT = os.path.join(installation.BUILD or tempfile.gettempdir(), "frontend-browser.png")


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1000,700", "--user-data-dir=" + profile):
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
    driver.set_page_load_timeout(20)
    return driver


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = installation.Installation(processes=4)
        cls.nginx = harness.Nginx(
            "upstream xasd { server 127.0.0.1:%d; keepalive 2; }\n"
            "server { listen 127.0.0.1:@PORT@; location / { xasp_pass xasd; } }\n" % cls.inst.port)
        cls.profile = tempfile.mkdtemp(prefix="vorn-chromium-")
        try:
            cls.driver = browser(cls.profile)
        except Exception:
            cls.nginx.cleanup()
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.nginx.cleanup()
        cls.inst.cleanup()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def test_form_is_submitted_and_answered(self):
        d = self.driver
        d.get(self.nginx.url("/form"))
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Form")
        d.find_element(By.NAME, "name").send_keys("Li Lei <李雷>")
        Select(d.find_element(By.NAME, "colour")).select_by_visible_text("blue")
        d.find_element(By.NAME, "comment").send_keys("one & two")
        d.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        # Asked of whichever document is current: an element found on the
        # form page may be read while the answer replaces it, which the
        # browser reports as an error rather than as a stale element.
        WebDriverWait(d, 10).until(lambda drv: drv.execute_script(
            "var h = document.querySelector('h1');"
            "return document.readyState === 'complete' && h !== null"
            " && h.textContent.indexOf('Submitted fields') >= 0;"))
        rows = [(r.find_element(By.TAG_NAME, "th").text, r.find_element(By.TAG_NAME, "td").text)
                for r in d.find_elements(By.CSS_SELECTOR, "table tr")]
        self.assertEqual(rows, [("colour", "blue"), ("comment", "one & two"), ("name", "Li Lei <李雷>")])
        self.assertTrue(d.save_screenshot(SHOT))
        with open(SHOT, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot:", SHOT, file=sys.stderr)

    def test_default_page_renders_its_gb2312_texts(self):
        d = self.driver
        d.get(self.nginx.url("/"))
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Hello World!")
        text = d.find_element(By.TAG_NAME, "body").text
        self.assertEqual(d.execute_script("return document.characterSet"), "GBK")
        line = next(l for l in text.splitlines() if l.startswith("Request time is"))
        for ch in "年月日时分秒":
            self.assertIn(ch, line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
