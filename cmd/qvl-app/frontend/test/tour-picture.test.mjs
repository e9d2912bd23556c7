// The pictures beside the welcome tour's steps.
import { test } from "node:test";
import assert from "node:assert/strict";
import { all } from "./screens-b-dom.mjs";
import { t, setLanguage } from "../js/i18n.js";
import { setOS } from "../js/os.js";
import { tourPicture } from "../js/screens/welcome.js";

const notices = (el) => all(el).filter((e) => e.classList.contains("notice"));

test("the phone step shows a phone with ntfy's two notices: the catch, and the program cut off", async () => {
  setOS("darwin");
  for (const code of ["en", "de"]) {
    await setLanguage(code);
    const el = tourPicture("phone");
    assert.ok(all(el).some((e) => e.classList.contains("phone")));
    const [caught, cut, ...more] = notices(el);
    assert.equal(more.length, 0);
    assert.match(caught.textContent, /^NTFY/);
    assert.ok(caught.textContent.includes(t("push.froze")), code);
    assert.ok(caught.textContent.includes("NitroGen-Free.exe"));
    assert.ok(cut.textContent.includes(t("wl.cutOff")), code);
    if (code === "de") assert.ok(caught.textContent.includes("Discord-Anmeldung"), "the bait's name in the language");
  }
  await setLanguage("en");
  setOS("windows");
});

test("each other step has its own picture", () => {
  const kinds = new Map();
  for (const name of ["web", "traps", "shield", "updates", "test"]) {
    const el = tourPicture(name);
    assert.equal(notices(el).length, 0);
    const tiles = all(el).filter((e) => e.classList.contains("tile"));
    assert.ok(tiles.length >= 1, name);
    kinds.set(name, tiles.length);
  }
  assert.equal(kinds.get("traps"), 2, "the clipboard bait and the miner trap");
});
