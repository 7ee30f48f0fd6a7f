// The page of build/web/site in headless Chromium, served from 127.0.0.1 and opened as a file,
// against the native program: for every input the console text, the exit status (a Save button
// or none) and the saved bytes must be the native program's for the same two names. Then what a
// user meets around that: names, several files, progress and cancelling, the page's thread kept
// free, results too large to save, the summary and its warnings, small screens, the keyboard.
//
//   BRISOL_SITE=build/web/site BRISOL_NATIVE=build/test/brisol \
//   BRISOL_FILTER_CASES=build/test/tests/write_filter_cases node --test tests/web/page_test.mjs
//
// (those are the defaults: the page of the web workflow, the programs of the test workflow).
// Screenshots of the page on a desktop and on a phone go beside the site (build/web), or into
// BRISOL_SCREENSHOTS.
//
// Chromium is the one on PATH (or CHROMIUM); playwright-core drives it and downloads nothing.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import { chromium } from "playwright-core";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const site = path.resolve(process.env.BRISOL_SITE ?? path.join(source, "build/web/site"));
const native = path.resolve(process.env.BRISOL_NATIVE ?? path.join(source, "build/test/brisol"));
// Writes the inputs of the record filter's table (tests/filter_cases.hpp) as files.
const filterCases = path.resolve(process.env.BRISOL_FILTER_CASES ??
                                 path.join(source, "build/test/tests/write_filter_cases"));
const screenshots = path.resolve(process.env.BRISOL_SCREENSHOTS ?? path.dirname(site));
const largestInput = 256 * 1024 * 1024;
// A run that takes longer than this on the page's own thread is one the user sees as a freeze.
const longestTask = 50;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "brisol-page-"));
const inputs = path.join(scratch, "inputs");

function chromiumPath() {
    if (process.env.CHROMIUM) {
        return process.env.CHROMIUM;
    }
    const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
    assert.equal(found.status, 0, "no chromium on PATH");
    return found.stdout.trim();
}

// A file in the inputs folder, named as the page will be given it.
function writeInput(name, content) {
    const file = path.join(inputs, name);
    fs.writeFileSync(file, content);
    return file;
}

// Records of every length, lower-case and stray characters, both line ends, text between
// records: what the filter's bulk path and its character path both meet, many times over.
function largeInput(size) {
    let seed = 12345;
    const next = () => {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        return seed >>> 8;
    };
    const digits = Buffer.from("0123456789ABCDEF");
    const noise = Buffer.from("0123456789abcdefxyz \r\n:");
    const comment = Buffer.from("; comment\n");
    const text = Buffer.alloc(size + 1024);
    let length = 0;
    while (length < size) {
        const count = next() % 8 === 0 ? next() % 256 : 16;
        text[length++] = 0x3a;
        text[length++] = digits[count >> 4];
        text[length++] = digits[count & 15];
        for (let i = 0; i < 8 + 2 * count; ++i) {
            const stray = next() % 500 === 0;
            text[length++] = stray ? noise[next() % noise.length] : digits[next() % 16];
        }
        if (next() % 2 === 0) {
            text[length++] = 0x0d;
        }
        text[length++] = 0x0a;
        if (next() % 50 === 0) {
            length += comment.copy(text, length);
        }
    }
    return text.subarray(0, length);
}

// The native program run as `brisol INPUT OUTPUT` in a folder holding the input alone.
function runNative(file, outputName, inputName = path.basename(file)) {
    const folder = fs.mkdtempSync(path.join(scratch, "native-"));
    fs.copyFileSync(file, path.join(folder, inputName));
    const run = spawnSync(native, [inputName, outputName], { cwd: folder, timeout: 60000 });
    assert.equal(run.error, undefined, `${native} did not run`);
    const output = path.join(folder, outputName);
    const result = {
        console: run.stdout.toString("utf8").replaceAll("\r\n", "\n"),
        status: run.status,
        output: run.status === 0 ? fs.readFileSync(output) : null,
    };
    fs.rmSync(folder, { recursive: true });
    return result;
}

// A static server of the site on 127.0.0.1, on a port of its own.
function serveSite() {
    const types = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };
    const server = http.createServer((request, response) => {
        const name = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
        const file = path.join(site, name === "/" ? "index.html" : name);
        if (!file.startsWith(site + path.sep) || !fs.existsSync(file)) {
            response.writeHead(404).end();
            return;
        }
        const type = types[path.extname(file)] ?? "application/octet-stream";
        response.writeHead(200, { "Content-Type": type }).end(fs.readFileSync(file));
    });
    return new Promise((resolve) => {
        server.listen(0, "127.0.0.1", () => resolve(server));
    });
}

let server;
let context;
let rows;

const chromiumArgs = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
];

// Chromium with a fresh profile of its own. The sandbox needs a user other than root.
function launchBrowser(profile, extraArgs = []) {
    return chromium.launchPersistentContext(path.join(scratch, profile), {
        executablePath: chromiumPath(),
        headless: true,
        chromiumSandbox: process.getuid?.() !== 0,
        acceptDownloads: true,
        args: [...chromiumArgs, ...extraArgs],
    });
}

before(async () => {
    assert.ok(fs.existsSync(path.join(site, "index.html")), `no page in ${site}`);
    assert.ok(fs.existsSync(native), `no native program at ${native}`);
    fs.mkdirSync(inputs);
    rows = inputRows();
    server = await serveSite();
    context = await launchBrowser("profile");
});

after(async () => {
    await context?.close();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    fs.rmSync(scratch, { recursive: true, force: true });
});

const origins = [
    {
        name: "served from 127.0.0.1",
        own: () => `http://127.0.0.1:${server.address().port}/`,
        address: (own) => own,
    },
    {
        name: "opened as a file",
        own: () => pathToFileURL(site).href + "/",
        address: (own) => own + "index.html",
    },
];

// The tabs of one origin in one browser, opened afresh as the tests need them, with what they
// ask for and log noted in `seen`. Anything outside the site (its own files, and the data: and
// blob: URLs it makes) is refused and noted.
function makeSession(origin, browser = context) {
    return { origin, browser, seen: { foreign: [], errors: [] }, page: null, downloads: 0 };
}

// The session of the tests of one suite, on the first origin; after them its tab is closed, and
// no request may have gone elsewhere and no error have shown.
function sessionOfSuite() {
    const session = {};
    before(() => {
        Object.assign(session, makeSession(origins[0]));
    });
    after(async () => {
        await session.page?.close();
        assertQuiet(session);
    });
    return session;
}

function isOwn(url, own) {
    return url.startsWith(own) || url.startsWith("data:") || url.startsWith("blob:");
}

async function freshTab(session, setUp = async () => {}) {
    await session.page?.close();
    const own = session.origin.own();
    const page = await session.browser.newPage();
    const { seen } = session;
    await page.route("**/*", (route) => {
        const url = route.request().url();
        if (isOwn(url, own)) {
            return route.continue();
        }
        seen.foreign.push(url);
        return route.abort();
    });
    page.on("request", (request) => {
        if (!isOwn(request.url(), own)) {
            seen.foreign.push(request.url());
        }
    });
    page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warning") {
            seen.errors.push(message.text());
        }
    });
    page.on("pageerror", (error) => seen.errors.push(String(error)));
    await setUp(page);
    await page.goto(session.origin.address(own));
    session.page = page;
    session.downloads = 0;
    return page;
}

// A tab that may start `count` more downloads: Chromium takes only a few in a row from one tab
// before it asks the user, so a tab that has started some is replaced by a fresh one.
async function tabFor(session, count) {
    if (session.page === null || session.downloads + count > 5) {
        await freshTab(session);
    }
    return session.page;
}

function waitForResults(page, timeout = 30000) {
    return page.waitForSelector('#results[aria-busy="false"]', { timeout });
}

async function pickFiles(page, files, timeout) {
    await page.setInputFiles("#input-file", files);
    await waitForResults(page, timeout);
}

// Files dropped on the page as the user drops them from a file manager: folders too.
async function dropFiles(page, files) {
    const devtools = await page.context().newCDPSession(page);
    const data = { items: [], files, dragOperationsMask: 1 };
    for (const type of ["dragEnter", "dragOver", "drop"]) {
        await devtools.send("Input.dispatchDragEvent", { type, x: 100, y: 100, data });
    }
    await devtools.detach();
    await waitForResults(page);
}

// Saves the result of `section` with its Save button: the name and bytes of the download.
async function save(session, section, press = () => section.locator(".save").click()) {
    ++session.downloads;
    const [download] = await Promise.all([session.page.waitForEvent("download"), press()]);
    assert.equal(await download.failure(), null);
    const bytes = fs.readFileSync(await download.path());
    await download.delete();
    return { name: download.suggestedFilename(), bytes };
}

// What a result shows: the console text, the page's own message and, when it offers a Save,
// the saved file.
async function resultOf(session, section) {
    const console = await section.locator(".console").textContent();
    const message = (await section.locator(".message").isVisible())
        ? await section.locator(".message").textContent() : null;
    const saved = (await section.locator(".save").isVisible()) ? await save(session, section)
                                                                : null;
    return { console, message, saved };
}

// The result equals the native program's for the same input and output name.
function assertSameAsNative(result, file, outputName, inputName) {
    const expected = runNative(file, outputName, inputName);
    assert.equal(result.console, expected.console);
    if (expected.status === 0) {
        assert.notEqual(result.saved, null, "no Save after a successful run");
        assert.equal(result.saved.name, outputName);
        assert.ok(result.saved.bytes.equals(expected.output), "the saved bytes differ");
    } else {
        assert.equal(result.saved, null, `a Save after exit status ${expected.status}`);
    }
}

// What every session's tabs must not have done: asked for anything but the site's own files, or
// logged an error or a warning.
function assertQuiet(session) {
    assert.deepEqual(session.seen.foreign, []);
    assert.deepEqual(session.seen.errors, []);
}

function onlyResult(page) {
    return page.locator(".result");
}

// The rows: the shipped example, the record filter's table of cases, a large file; each named as
// the page is given it, with the output name the page fills in.
function inputRows() {
    const example = fs.readFileSync(path.join(source, "examples/firmware.hex"));
    const rows = [
        {
            label: "the example",
            file: writeInput("firmware.hex", example),
            outputName: "firmware.fixed.hex",
        },
        {
            label: "a name without an extension",
            file: writeInput("firmware", example),
            outputName: "firmware.fixed",
        },
    ];
    const cases = path.join(inputs, "filter_cases");
    fs.mkdirSync(cases);
    const written = spawnSync(filterCases, [cases], { stdio: "inherit" });
    assert.equal(written.status, 0, `${filterCases} did not write the filter's cases`);
    for (const name of fs.readdirSync(cases).sort()) {
        rows.push({
            label: `filter case ${path.basename(name, ".hex")}`,
            file: path.join(cases, name),
            outputName: name.replace(/\.hex$/, ".fixed.hex"),
        });
    }
    rows.push({
        label: "a large file",
        file: writeInput("large.hex", largeInput(24 * 1024 * 1024)),
        outputName: "large.fixed.hex",
    });
    return rows;
}

for (const origin of origins) {
    describe(`the page ${origin.name}`, () => {
        let session;

        before(() => {
            session = makeSession(origin);
        });

        after(async () => {
            await session.page?.close();
        });

        test("every input gives the native program's console text and output", async (t) => {
            for (const row of rows) {
                await t.test(row.label, async () => {
                    const page = await tabFor(session, 1);
                    await pickFiles(page, row.file);
                    assert.equal(await page.inputValue("#output-name"), row.outputName);
                    assertSameAsNative(await resultOf(session, onlyResult(page)), row.file,
                                       row.outputName);
                });
            }
        });

        test("a name typed before a file is chosen is that file's; the next gets its own",
             async () => {
            const page = await freshTab(session);
            const [first, , third] = rows;
            await page.fill("#output-name", "mine.hex");
            await pickFiles(page, first.file);
            assert.equal(await page.inputValue("#output-name"), "mine.hex");
            assertSameAsNative(await resultOf(session, onlyResult(page)), first.file, "mine.hex");
            await pickFiles(page, third.file);
            assert.equal(await page.inputValue("#output-name"), third.outputName);
            assertSameAsNative(await resultOf(session, onlyResult(page)), third.file,
                               third.outputName);
        });

        test("a name changed after the run is the one saved, and not the next file's",
             async () => {
            const page = await tabFor(session, 2);
            const [first, second] = rows;
            await pickFiles(page, first.file);
            const result = onlyResult(page);
            assert.equal(await result.locator(".save").textContent(), `Save ${first.outputName}`);
            await page.fill("#output-name", "firmware-v2.hex");
            assert.equal(await result.locator(".save").textContent(), "Save firmware-v2.hex");
            assertSameAsNative(await resultOf(session, result), first.file, "firmware-v2.hex");
            // Named as the input only now: the same bytes as the input rewritten in place.
            await page.fill("#output-name", path.basename(first.file));
            assertSameAsNative(await resultOf(session, result), first.file,
                               path.basename(first.file));
            await pickFiles(page, second.file);
            assert.equal(await page.inputValue("#output-name"), second.outputName);
        });

        test("an output named as the input is the input rewritten in place", async () => {
            const page = await freshTab(session);
            const [row] = rows;
            const name = path.basename(row.file);
            await page.fill("#output-name", name);
            await pickFiles(page, row.file);
            assertSameAsNative(await resultOf(session, onlyResult(page)), row.file, name);
        });

        test("the same file chosen again runs again, on what it now holds", async () => {
            const page = await tabFor(session, 2);
            const file = writeInput("changing.hex", fs.readFileSync(rows[0].file));
            await pickFiles(page, file);
            assertSameAsNative(await resultOf(session, onlyResult(page)), file,
                               "changing.fixed.hex");
            fs.writeFileSync(file, ":0401000021460ac3xx\n:00000001FF\n");
            // As the user chooses it again: with the chooser.
            const [chooser] = await Promise.all([page.waitForEvent("filechooser"),
                                                 page.click("#input-file")]);
            await chooser.setFiles(file);
            await waitForResults(page);
            assertSameAsNative(await resultOf(session, onlyResult(page)), file,
                               "changing.fixed.hex");
        });

        test("a file dropped on the page is rewritten", async () => {
            const page = await tabFor(session, 1);
            const [row] = rows;
            await dropFiles(page, [row.file]);
            assert.equal(await page.inputValue("#output-name"), row.outputName);
            assertSameAsNative(await resultOf(session, onlyResult(page)), row.file,
                               row.outputName);
        });

        test("files dropped together each get a result, a name and a Save", async () => {
            const page = await tabFor(session, 3);
            const dropped = [rows[0], rows.at(-1), rows[2]];
            await dropFiles(page, dropped.map((row) => row.file));
            assert.equal(await page.isVisible("#output-name"), false);
            const results = page.locator(".result");
            assert.equal(await results.count(), dropped.length);
            for (const [index, row] of dropped.entries()) {
                const result = results.nth(index);
                assert.equal(await result.locator(".file-name").textContent(),
                             path.basename(row.file));
                assert.equal(await result.locator(".output-name").inputValue(), row.outputName);
            }
            await results.nth(2).locator(".output-name").fill("third.hex");
            const names = [dropped[0].outputName, dropped[1].outputName, "third.hex"];
            for (const [index, row] of dropped.entries()) {
                assertSameAsNative(await resultOf(session, results.nth(index)), row.file,
                                   names[index]);
            }
        });

        test("a dropped folder gets a plain message, the files beside it their results",
             async () => {
            const page = await tabFor(session, 1);
            const folder = path.join(inputs, "a folder");
            fs.mkdirSync(folder, { recursive: true });
            fs.copyFileSync(rows[0].file, path.join(folder, "inside.hex"));
            await dropFiles(page, [folder, rows[0].file]);
            assert.equal(await page.textContent("#batch-message"),
                         "“a folder” is a folder: the page rewrites files only. Drop the files " +
                         "inside instead, or choose them with “Intel HEX file”.");
            assertSameAsNative(await resultOf(session, onlyResult(page)), rows[0].file,
                               rows[0].outputName);
        });

        test("a file the browser can no longer read gets a plain message", async () => {
            const page = await tabFor(session, 0);
            const gone = writeInput("gone.hex", fs.readFileSync(rows[0].file));
            // Deleted while the large file before it is read and rewritten.
            const devtools = await page.context().newCDPSession(page);
            const data = { items: [], files: [rows.at(-1).file, gone], dragOperationsMask: 1 };
            for (const type of ["dragEnter", "dragOver", "drop"]) {
                await devtools.send("Input.dispatchDragEvent", { type, x: 100, y: 100, data });
            }
            await devtools.detach();
            fs.rmSync(gone);
            await waitForResults(page);
            const result = await resultOf(session, page.locator(".result").nth(1));
            assert.equal(result.message, "The browser could not read gone.hex: it may have " +
                         "been moved or deleted since it was chosen. Choose it again.");
            assert.equal(result.saved, null);
        });

        test("a file beyond the size limit gets a message, no Save", async () => {
            const page = await tabFor(session, 0);
            await pickFiles(page, rows[0].file);
            assert.equal(await page.isVisible(".save"), true);
            const file = path.join(inputs, "huge.hex");
            fs.writeFileSync(file, ":00000001FF\n");
            fs.truncateSync(file, largestInput + 1);  // sparse: no disk space taken
            await pickFiles(page, file);
            const result = await resultOf(session, onlyResult(page));
            assert.match(result.message,
                /^huge\.hex holds 257 MiB: this page takes files of up to 256 MiB\./);
            assert.equal(result.saved, null);
        });

        test("a file the browser's memory cannot hold gives a message, no Save", async () => {
            // WebAssembly memory capped at 32 MiB: the example fits, the large file does not.
            const small = makeSession(origin, await launchBrowser(
                `small-${origins.indexOf(origin)}`, ["--js-flags=--wasm-max-mem-pages=512"]));
            try {
                const page = await freshTab(small);
                await pickFiles(page, rows[0].file);
                assert.equal(await page.isVisible(".save"), true);
                await pickFiles(page, rows.at(-1).file);
                const result = await resultOf(small, onlyResult(page));
                assert.match(result.message, new RegExp(
                    "^This browser could not give the page the memory that large\\.hex " +
                    "\\(\\d+ MiB\\) needs\\."));
                assert.equal(result.saved, null);
            } finally {
                await small.browser.close();
            }
        });

        test("the page asked for nothing but its own files and logged no error", () => {
            assertQuiet(session);
        });
    });
}

describe("names", () => {
    const session = sessionOfSuite();

    // Each as Chromium would change it: separators and characters Windows refuses become "_",
    // as do blanks and "~" at either end; dots at either end are dropped.
    const refused = [
        ["", /^Type the name to save the result under\.$/],
        [".", /names a folder/],
        ["..", /names a folder/],
        ["../fw.hex", /cannot hold \/ or \\/],
        ["sub\\fw.hex", /cannot hold \/ or \\/],
        ["tab\there.hex", /invisible character \(U\+0009\)/],
        ["\u202Excod.hex", /invisible character \(U\+202E\)/],
        ["a:b.hex", /holds “:”/],
        ["what?.hex", /holds “\?”/],
        ["a|b.hex", /holds “\|”/],
        [" lead.hex", /starts with a blank/],
        ["trail.hex ", /ends with a blank/],
        ["trail.hex\u00A0", /ends with a blank/],
        [".hex", /starts with a dot/],
        ["fw.hex.", /ends with a dot/],
        ["~fw.hex", /“~”/],
        ["fw.hex~", /“~”/],
        ["nul.hex", /Windows keeps the name “nul” for a device/],
        ["COM1", /Windows keeps the name “COM1” for a device/],
        ["x".repeat(252) + ".hex", /longer than the 255 bytes/],
    ];
    // Names Chromium keeps as they are: a name without an extension among them, which a Blob
    // without a type would get as NAME.txt.
    const kept = [
        "firmware",
        "café.hex",
        "two words.hex",
        "a;b#c&d'e(1).hex",
        "nul-and-void.hex",
        "x".repeat(251) + ".hex",
    ];

    test("a name the browser would change is refused beside the field, before any save",
         async () => {
        const page = await freshTab(session);
        await pickFiles(page, rows[0].file);
        const started = [];
        page.on("download", (download) => started.push(download.suggestedFilename()));
        for (const [name, message] of refused) {
            await page.fill("#output-name", name);
            assert.match(await page.textContent("#output-problem"), message, name);
            assert.equal(await page.getAttribute("#output-name", "aria-invalid"), "true");
            assert.equal(await page.textContent(".save"), "Save");
            await page.click(".save");
            assert.equal(await page.evaluate(() => document.activeElement.id), "output-name");
        }
        await page.fill("#output-name", "after.hex");
        assert.equal(await page.textContent("#output-problem"), "");
        assert.equal((await save(session, onlyResult(page))).name, "after.hex");
        assert.deepEqual(started, ["after.hex"]);
    });

    test("a name the page takes is the name the browser saves under", async () => {
        for (const name of kept) {
            const page = await tabFor(session, 1);
            await pickFiles(page, rows[0].file);
            await page.fill("#output-name", name);
            assertSameAsNative(await resultOf(session, onlyResult(page)), rows[0].file, name);
        }
    });

    test("a name made from a file's own name is one the browser keeps", async () => {
        const made = [
            [".hex", "fixed.hex"],
            ["trail.hex ", "trail.fixed.hex"],
            [" lead.hex", "lead.fixed.hex"],
            ["a:b?.hex", "a_b_.fixed.hex"],
            ["fw.", "fw.fixed"],
            ["con.hex", "_con.fixed.hex"],
        ];
        const example = fs.readFileSync(rows[0].file);
        for (const [inputName, outputName] of made) {
            const page = await tabFor(session, 1);
            const file = path.join(inputs, "odd names", inputName);
            fs.mkdirSync(path.dirname(file), { recursive: true });
            fs.writeFileSync(file, example);
            await pickFiles(page, file);
            assert.equal(await page.inputValue("#output-name"), outputName, inputName);
            assertSameAsNative(await resultOf(session, onlyResult(page)), file, outputName);
        }
    });

    test("a name refused when typed for the next file is refused for it too", async () => {
        const page = await freshTab(session);
        await page.fill("#output-name", "../up.hex");
        assert.match(await page.textContent("#output-problem"), /cannot hold \/ or \\/);
        await pickFiles(page, rows[0].file);
        assert.equal(await page.inputValue("#output-name"), "../up.hex");
        assert.equal(await page.textContent(".save"), "Save");
        await page.fill("#output-name", "up.hex");
        assertSameAsNative(await resultOf(session, onlyResult(page)), rows[0].file, "up.hex");
    });

    test("Save in a folder hands the system's dialog the name shown and writes the output",
         async () => {
        const page = await freshTab(session, (tab) => tab.addInitScript(() => {
            // The system's dialog, answered as a user who keeps the name would answer it.
            window.showSaveFilePicker = async ({ suggestedName }) => ({
                name: suggestedName,
                createWritable: async () => {
                    const parts = [];
                    return {
                        write: async (data) => parts.push(data),
                        close: async () => {
                            const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
                            window.savedInFolder = { name: suggestedName, bytes: [...bytes] };
                        },
                    };
                },
            });
        }));
        await pickFiles(page, rows[0].file);
        await page.fill("#output-name", "chosen.hex");
        await page.click(".save-in-folder");
        await page.waitForFunction(() => window.savedInFolder !== undefined);
        const saved = await page.evaluate(() => window.savedInFolder);
        assert.equal(await page.textContent(".save-note"), "Saved as chosen.hex.");
        assertSameAsNative({ console: await page.textContent(".console"),
                             saved: { name: saved.name, bytes: Buffer.from(saved.bytes) } },
                           rows[0].file, "chosen.hex");
    });
});

describe("what the page says a run did", () => {
    const session = sessionOfSuite();

    // Each input with the summary the page must show and a pattern for each of its warnings.
    const cases = [
        {
            label: "the example",
            name: "firmware.hex",
            input: fs.readFileSync(path.join(source, "examples/firmware.hex")),
            summary: ["28", "11", "2 (1 blank)"],
            warnings: [],
        },
        {
            label: "comments, blank lines and a record in lower case",
            name: "right.hex",
            input: "; build 17\n\n  \t\n:00000001FF\r\n:0400000021460ac3XX\r\n",
            summary: ["2", "1", "3 (2 blank)"],
            warnings: [/^1 record holds lower-case hexadecimal digits \(a–f\)\. Brisol counts each of them as 0/],
        },
        {
            label: "lower-case digits, in two records",
            name: "lower.hex",
            input: ":0401000021460ac391\n:1a000000" + "1".repeat(32) + "e0\n:00000001ff\n",
            summary: ["3", "2", "0"],
            warnings: [/^2 records hold lower-case hexadecimal digits/],
        },
        {
            label: "a saved web page",
            name: "page.hex",
            input: "<!doctype html>\n<html><body><p>Firmware</p></body></html>\n",
            summary: ["0", "0", "2"],
            warnings: [/^page\.hex holds no Intel HEX record \(no “:” starts one\), so the result is empty\./],
        },
        {
            label: "a program file",
            name: "program.hex",
            input: Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x0a, 0xff, 0x00]),
            summary: ["0", "0", "2"],
            warnings: [/^program\.hex holds no Intel HEX record/],
        },
        {
            label: "an empty file",
            name: "empty.hex",
            input: "",
            summary: ["0", "0", "0"],
            warnings: [/^empty\.hex is empty, so the result is empty too\.$/],
        },
        {
            label: "a record shorter than its byte count",
            name: "short.hex",
            input: ":030000000102\n:00000001FF\n",
            summary: ["1", "1", "0"],
            warnings: [/^1 record holds characters that are not hexadecimal digits/],
        },
        {
            label: "a record without its checksum, which takes the line end and the next colon",
            name: "no-checksum.hex",
            input: ":00000001\r\n:00000001FF\r\n",
            summary: ["1", "1", "0"],
            warnings: [],
        },
        {
            label: "a record cut short by the end of the file",
            name: "cut.hex",
            input: ":00000001FF\n:10000000ABCD",
            summary: ["2", "1", "0"],
            warnings: [/^The file ends inside its last record/],
        },
        {
            label: "a Ctrl-Z before the end",
            name: "ctrl-z.hex",
            input: ":00000001FF\r\n\x1A:00000001FF\r\n",
            summary: ["1", "0", "0"],
            warnings: [/^A Ctrl-Z, which ends a text, stands at byte 14: Brisol reads no further, so the 13 bytes after it are dropped\.$/],
        },
        {
            label: "a Ctrl-Z as the last byte, as DOS ends a text",
            name: "dos.hex",
            input: ":00000001FF\r\n\x1A",
            summary: ["1", "0", "0"],
            warnings: [],
        },
    ];

    test("a summary and warnings from the run, beside the program's own console text",
         async (t) => {
        for (const c of cases) {
            await t.test(c.label, async () => {
                const page = await tabFor(session, 1);
                const file = writeInput(c.name, c.input);
                await pickFiles(page, file);
                const result = onlyResult(page);
                const size = Buffer.byteLength(c.input);
                assert.equal(await result.locator("h2").textContent(),
                             `${c.name} ${size.toLocaleString("en-US")} ${size === 1 ? "byte" : "bytes"}`);
                assert.deepEqual(await result.locator(".summary dt").allTextContents(),
                                 ["Records written", "Checksums changed",
                                  "Lines without a record, dropped"]);
                assert.deepEqual(await result.locator(".summary dd").allTextContents(), c.summary);
                const warnings = await result.locator(".warnings li").allTextContents();
                assert.equal(warnings.length, c.warnings.length, warnings.join("\n"));
                for (const [index, warning] of c.warnings.entries()) {
                    assert.match(warnings[index], warning);
                }
                assertSameAsNative(await resultOf(session, result), file,
                                   c.name.replace(/\.hex$/, ".fixed.hex"));
            });
        }
    });
    test("a rewritten file read back: the same records, no checksum changed, no line dropped",
         async () => {
        const page = await tabFor(session, 1);
        const large = rows.at(-1);
        await pickFiles(page, large.file);
        const summary = () => onlyResult(page).locator(".summary dd").allTextContents();
        const [records, changed] = await summary();
        assert.notEqual(changed, "0");
        const rewritten = writeInput("rewritten.hex",
                                     (await resultOf(session, onlyResult(page))).saved.bytes);
        await pickFiles(page, rewritten);
        assert.deepEqual(await summary(), [records, "0", "0"]);
    });
});

// The tasks of the page's own thread of at least 50 ms since the file was picked, noted from the
// page's start by the Long Tasks API.
function noteLongTasks(page) {
    return page.addInitScript(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries()))
            .observe({ type: "longtask", buffered: true });
    });
}

function longTasksSince(page, start) {
    return page.evaluate((start) => window.longTasks
        .filter((task) => task.startTime >= start)
        .map((task) => Math.round(task.duration)), start);
}

describe("large files", () => {
    const session = sessionOfSuite();
    let file;

    before(() => {
        file = writeInput("two-hundred.hex", largeInput(200e6));
    });

    test("200 MB keep the page's thread free, and give the native program's output",
         async () => {
        const page = await freshTab(session, noteLongTasks);
        const picked = await page.evaluate(() => performance.now());
        await pickFiles(page, file, 120000);
        const tasks = await longTasksSince(page, picked);
        assert.ok(tasks.every((duration) => duration < longestTask),
                  `tasks of ${tasks.join(", ")} ms on the page's thread`);
        assertSameAsNative(await resultOf(session, onlyResult(page)), file,
                           "two-hundred.fixed.hex");
    });

    test("a large file shows its progress, and Cancel ends its run", async () => {
        const page = await freshTab(session);
        await page.setInputFiles("#input-file", file);
        const result = onlyResult(page);
        await result.locator(".progress-row").waitFor();
        assert.match(await result.locator(".progress-text").textContent(),
                     /^(Reading: \d+\.\d of 190\.7 MiB|Rewriting the records…)$/);
        assert.equal(await result.getAttribute("aria-busy"), "true");
        await result.locator(".cancel").click();
        await waitForResults(page);
        assert.equal(await result.getAttribute("data-state"), "cancelled");
        assert.equal(await result.locator(".message").textContent(),
                     "Cancelled: nothing was rewritten.");
        assert.equal(await result.locator(".progress-row").isVisible(), false);
        assert.equal(await result.locator(".save").isVisible(), false);
        assert.equal(await result.locator(".console").isVisible(), false);
        // Nothing of the cancelled run comes back later.
        await page.waitForTimeout(2000);
        assert.equal(await result.getAttribute("data-state"), "cancelled");
        await pickFiles(page, rows[0].file);
        assertSameAsNative(await resultOf(session, onlyResult(page)), rows[0].file,
                           rows[0].outputName);
    });

    test("a result the browser cannot hold gets a message, no Save", async () => {
        // A private window keeps Blobs in memory alone, up to a limit (Chromium: 2 GiB, or
        // 500 MiB in its first seconds): another tab fills that to within 1 MiB, so that the
        // result of the large file cannot be held.
        const browser = await chromium.launch({
            executablePath: chromiumPath(),
            headless: true,
            chromiumSandbox: process.getuid?.() !== 0,
            args: chromiumArgs,
        });
        try {
            const privateWindow = makeSession(origins[0], await browser.newContext());
            const filler = await privateWindow.browser.newPage();
            const held = await filler.evaluate(async () => {
                window.held = [];
                for (const size of [64 * 1048576, 1048576]) {
                    for (;;) {
                        const blob = new Blob([new Uint8Array(size)]);
                        try {
                            await blob.slice(size - 1).arrayBuffer();
                        } catch (error) {
                            break;
                        }
                        window.held.push(blob);
                    }
                }
                return window.held.reduce((sum, blob) => sum + blob.size, 0);
            });
            assert.ok(held >= 400 * 1048576, `only ${held} bytes of Blobs held`);
            const page = await freshTab(privateWindow);
            const large = rows.at(-1);
            await pickFiles(page, large.file);
            const result = await resultOf(privateWindow, onlyResult(page));
            assert.match(result.message, new RegExp(
                "^The result, [\\d,]+ bytes \\([\\d.]+ MiB\\), is more than this browser can " +
                "hold for saving, so there is nothing to save\\. The brisol program itself has " +
                "no such limit\\.$"));
            assert.equal(result.saved, null);
            assert.equal(result.console, runNative(large.file, large.outputName).console);
            assertQuiet(privateWindow);
        } finally {
            await browser.close();
        }
    });
});

describe("screens and keyboards", () => {
    let browser;
    let session;

    // A browser of its own, whose windows can be of any screen: one for each screen below, and
    // a desktop's for the rest.
    before(async () => {
        browser = await chromium.launch({
            executablePath: chromiumPath(),
            headless: true,
            chromiumSandbox: process.getuid?.() !== 0,
            args: chromiumArgs,
        });
        session = makeSession(origins[0], await browser.newContext());
    });

    after(async () => {
        await browser?.close();
    });

    // A phone's screen, or a desktop's at 200 % zoom: 640 CSS px across 1280 pixels.
    const screens = [
        { label: "a phone 320 px wide", width: 320, height: 640, scale: 2, mobile: true },
        { label: "a phone 360 px wide", width: 360, height: 740, scale: 3, mobile: true },
        { label: "a phone 390 px wide", width: 390, height: 844, scale: 3, mobile: true },
        { label: "a desktop at 200 % zoom", width: 640, height: 360, scale: 2, mobile: false },
    ];

    async function screenSession(screen, colorScheme = "light") {
        return makeSession(origins[0], await browser.newContext({
            viewport: { width: screen.width, height: screen.height },
            deviceScaleFactor: screen.scale,
            isMobile: screen.mobile,
            hasTouch: screen.mobile,
            colorScheme,
        }));
    }

    async function assertNoSidewaysScrolling(page, what) {
        const { scrollWidth, innerWidth } = await page.evaluate(() => ({
            scrollWidth: document.documentElement.scrollWidth,
            innerWidth: window.innerWidth,
        }));
        assert.ok(scrollWidth <= innerWidth, `${what}: ${scrollWidth} px wide in ${innerWidth}`);
    }

    test("no sideways scrolling from 320 px wide up, nor at 200 % zoom", async (t) => {
        const longName = writeInput("vantrel-demo-board-firmware-build-17-lowercase.hex",
                                    ":0401000021460ac3xx\n:00000001FF\n");
        for (const screen of screens) {
            await t.test(screen.label, async () => {
                const onScreen = await screenSession(screen);
                const page = await freshTab(onScreen);
                assert.equal(await page.evaluate(() => window.innerWidth), screen.width);
                await assertNoSidewaysScrolling(page, "before any file");
                await page.click("#help summary");
                await assertNoSidewaysScrolling(page, "with the help open");
                await pickFiles(page, longName);
                await page.fill("#output-name", "../" + "x".repeat(40));
                await assertNoSidewaysScrolling(page, "after a run, with a refused name");
                await dropFiles(page, [longName, rows[0].file]);
                await assertNoSidewaysScrolling(page, "with two results");
                // Nor squeezed: each number of a summary stands on one line.
                const lines = await page.$$eval(".summary dd", (values) => values.map((value) => {
                    const text = document.createRange();
                    text.selectNodeContents(value);
                    return new Set([...text.getClientRects()].map((line) => line.top)).size;
                }));
                assert.ok(lines.every((count) => count === 1), `lines: ${lines.join(", ")}`);
                assertQuiet(onScreen);
                await onScreen.browser.close();
            });
        }
    });

    test("screenshots: on a desktop, and on a phone in light and in dark", async () => {
        const lower = writeInput("fw-lower.hex", ":0401000021460ac3xx\n:00000001FF\n");
        const desktop = await freshTab(session);
        await pickFiles(desktop, rows[0].file);
        await desktop.screenshot({ path: path.join(screenshots, "page-desktop.png"),
                                   fullPage: true });
        for (const colorScheme of ["light", "dark"]) {
            const phone = await screenSession(screens[2], colorScheme);
            const page = await freshTab(phone);
            await pickFiles(page, lower);
            await page.screenshot({
                path: path.join(screenshots, `page-phone${colorScheme === "dark" ? "-dark" : ""}.png`),
                fullPage: true,
            });
            await phone.browser.close();
        }
    });

    test("a dark colour scheme is followed", async () => {
        const page = await freshTab(session);
        await pickFiles(page, rows[0].file);
        const colours = () => page.evaluate(() => [document.body, document.querySelector(".result")]
            .map((part) => getComputedStyle(part).backgroundColor));
        // Dark is a background whose channels are all below the middle of the range.
        const isDark = (colour) => colour.match(/\d+/g).slice(0, 3).every((value) => value < 128);
        await page.emulateMedia({ colorScheme: "light" });
        assert.ok((await colours()).every((colour) => !isDark(colour)));
        await page.emulateMedia({ colorScheme: "dark" });
        assert.ok((await colours()).every(isDark), (await colours()).join(", "));
    });

    test("the keyboard alone chooses a file, names the result and saves it", async () => {
        const page = await tabFor(session, 1);
        // Waited for before the keys are pressed: Playwright catches the chooser only once it
        // has told the browser to, and a chooser shown before that never comes back.
        const chooserShown = page.waitForEvent("filechooser");
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.id), "input-file");
        await page.keyboard.press("Space");
        const chooser = await chooserShown;
        await chooser.setFiles(rows[0].file);
        await waitForResults(page);
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.id), "output-name");
        await page.keyboard.press("Control+A");
        await page.keyboard.type("by-keyboard.hex");
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.textContent),
                     "Save by-keyboard.hex");
        const saved = await save(session, onlyResult(page), () => page.keyboard.press("Space"));
        assertSameAsNative({ console: await page.textContent(".console"), saved },
                           rows[0].file, "by-keyboard.hex");
    });

    test("the fields, the console and Save are named for assistive technology", async () => {
        const page = await freshTab(session);
        await pickFiles(page, rows[0].file);
        assert.equal(await page.getByRole("log", { name: "What Brisol printed for firmware.hex" })
                         .textContent(), await page.textContent(".console"));
        assert.equal(await page.getByRole("button", { name: "Save firmware.fixed.hex" }).count(),
                     1);
        const devtools = await page.context().newCDPSession(page);
        const { root } = await devtools.send("DOM.getDocument");
        const description = async (selector) => {
            const { nodeId } = await devtools.send("DOM.querySelector",
                                                   { nodeId: root.nodeId, selector });
            const { nodes } = await devtools.send("Accessibility.getPartialAXTree",
                                                  { nodeId, fetchRelatives: false });
            return nodes[0].description?.value;
        };
        assert.equal(await description("#input-file"),
                     "Choose one or more files, or drop them anywhere on this page.");
        await page.fill("#output-name", "a:b");
        assert.match(await description("#output-name"), /holds “:”/);
        await devtools.detach();
    });

    test("the page asked for nothing but its own files and logged no error", () => {
        assertQuiet(session);
    });
});
