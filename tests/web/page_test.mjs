// The page of build/web/site in headless Chromium, served from 127.0.0.1 and opened as a file,
// against the native program: for every input the console text, the exit status (a save link or
// none) and the saved bytes must be the native program's for the same two names.
//
//   BRISOL_SITE=build/web/site BRISOL_NATIVE=build/test/brisol \
//   BRISOL_FILTER_CASES=build/test/tests/write_filter_cases node --test tests/web/page_test.mjs
//
// (those are the defaults: the page of the web workflow, the programs of the test workflow).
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
const largestInput = 256 * 1024 * 1024;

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
function runNative(file, outputName) {
    const folder = fs.mkdtempSync(path.join(scratch, "native-"));
    const inputName = path.basename(file);
    fs.copyFileSync(file, path.join(folder, inputName));
    const run = spawnSync(native, [inputName, outputName], { cwd: folder, timeout: 60000 });
    assert.equal(run.error, undefined, `${native} did not run`);
    const output = path.join(folder, outputName);
    return {
        console: run.stdout.toString("utf8").replaceAll("\r\n", "\n"),
        status: run.status,
        output: run.status === 0 ? fs.readFileSync(output) : null,
    };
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

// Chromium with a fresh profile of its own. The sandbox needs a user other than root.
function launchBrowser(profile, extraArgs = []) {
    return chromium.launchPersistentContext(path.join(scratch, profile), {
        executablePath: chromiumPath(),
        headless: true,
        chromiumSandbox: process.getuid?.() !== 0,
        acceptDownloads: true,
        args: [
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            ...extraArgs,
        ],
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

// The page, opened afresh, with what it asks for and what it logs. Anything outside the site
// (its own files, and the data: and blob: URLs it makes) is refused and noted.
async function openPage(address, own, browser = context) {
    const page = await browser.newPage();
    const seen = { foreign: [], errors: [] };
    await page.route("**/*", (route) => {
        const url = route.request().url();
        if (url.startsWith(own) || url.startsWith("data:") || url.startsWith("blob:")) {
            return route.continue();
        }
        seen.foreign.push(url);
        return route.abort();
    });
    page.on("request", (request) => {
        const url = request.url();
        if (!url.startsWith(own) && !url.startsWith("data:") && !url.startsWith("blob:")) {
            seen.foreign.push(url);
        }
    });
    page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warning") {
            seen.errors.push(message.text());
        }
    });
    page.on("pageerror", (error) => seen.errors.push(String(error)));
    await page.goto(address);
    return { page, seen };
}

async function pickFile(page, file) {
    await page.setInputFiles("#input-file", file);
    await page.waitForSelector('#console[aria-busy="false"]');
}

// What the page shows after a run: its console text and, when it offers one, the saved file.
async function pageResult(page) {
    const console = await page.textContent("#console");
    if ((await page.locator("#save").count()) === 0) {
        return { console, saved: null };
    }
    const downloadName = await page.getAttribute("#save", "download");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#save")]);
    assert.equal(download.suggestedFilename(), downloadName);
    const bytes = fs.readFileSync(await download.path());
    await download.delete();
    return { console, saved: { name: downloadName, bytes } };
}

// The page's result equals the native program's for the same input and output name.
function assertSameAsNative(result, file, outputName) {
    const expected = runNative(file, outputName);
    assert.equal(result.console, expected.console);
    if (expected.status === 0) {
        assert.notEqual(result.saved, null, "no save link after a successful run");
        assert.equal(result.saved.name, outputName);
        assert.ok(result.saved.bytes.equals(expected.output), "the saved bytes differ");
    } else {
        assert.equal(result.saved, null, `a save link after exit status ${expected.status}`);
    }
}

const origins = [
    {
        name: "served from 127.0.0.1",
        open: (browser) => {
            const own = `http://127.0.0.1:${server.address().port}/`;
            return openPage(own, own, browser);
        },
    },
    {
        name: "opened as a file",
        open: (browser) => {
            const own = pathToFileURL(site).href + "/";
            return openPage(own + "index.html", own, browser);
        },
    },
];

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
        let page;
        let seen;

        before(async () => {
            ({ page, seen } = await origin.open());
        });

        after(async () => {
            await page?.close();
        });

        test("every input gives the native program's console text and output", async (t) => {
            for (const [index, row] of rows.entries()) {
                await t.test(row.label, async () => {
                    // Chromium lets one document start ten downloads before it asks the user.
                    if (index % 8 === 0) {
                        await page.reload();
                    }
                    await pickFile(page, row.file);
                    assert.equal(await page.inputValue("#output-name"), row.outputName);
                    assertSameAsNative(await pageResult(page), row.file, row.outputName);
                });
            }
        });

        test("a typed output name is kept for later files, an emptied one filled in", async () => {
            const [first, second] = rows;
            await page.fill("#output-name", "mine.hex");
            for (const row of [first, rows[2], second]) {
                await pickFile(page, row.file);
                assertSameAsNative(await pageResult(page), row.file, "mine.hex");
            }
            await page.fill("#output-name", "");
            await pickFile(page, first.file);
            assert.equal(await page.inputValue("#output-name"), first.outputName);
        });

        test("an output named as the input is the input rewritten in place", async () => {
            const [row] = rows;
            const name = path.basename(row.file);
            await page.reload();
            await page.fill("#output-name", name);
            await pickFile(page, row.file);
            assertSameAsNative(await pageResult(page), row.file, name);
            await page.fill("#output-name", "");
        });

        test("the same file picked twice runs twice", async () => {
            const [row] = rows;
            await pickFile(page, row.file);
            await page.fill("#output-name", "again.hex");
            await pickFile(page, row.file);
            assertSameAsNative(await pageResult(page), row.file, "again.hex");
            await page.fill("#output-name", "");
        });

        test("a file dropped on the page is rewritten", async () => {
            const [row] = rows;
            const content = [...fs.readFileSync(row.file)];
            const dataTransfer = await page.evaluateHandle(
                ([bytes, name]) => {
                    const transfer = new DataTransfer();
                    transfer.items.add(new File([new Uint8Array(bytes)], name));
                    return transfer;
                },
                [content, path.basename(row.file)]);
            await page.dispatchEvent("main", "drop", { dataTransfer });
            await page.waitForSelector('#console[aria-busy="false"]');
            assertSameAsNative(await pageResult(page), row.file, row.outputName);
        });

        test("a file beyond the size limit gets a message, no save link", async () => {
            await pickFile(page, rows[0].file);
            assert.equal(await page.locator("#save").count(), 1);
            const file = path.join(inputs, "huge.hex");
            fs.writeFileSync(file, ":00000001FF\n");
            fs.truncateSync(file, largestInput + 1);  // sparse: no disk space taken
            await pickFile(page, file);
            assert.match(await page.textContent("#console"),
                /^huge\.hex holds 257 MiB: this page takes files of up to 256 MiB\./);
            assert.equal(await page.locator("#save").count(), 0);
        });

        test("a file the browser's memory cannot hold gives a message, no save link", async () => {
            // WebAssembly memory capped at 32 MiB: the example fits, the large file does not.
            const small = await launchBrowser(`small-${origins.indexOf(origin)}`,
                                              ["--js-flags=--wasm-max-mem-pages=512"]);
            try {
                const { page: capped } = await origin.open(small);
                const large = rows.at(-1);
                await pickFile(capped, rows[0].file);
                assert.equal(await capped.locator("#save").count(), 1);
                await pickFile(capped, large.file);
                assert.match(await capped.textContent("#console"), new RegExp(
                    "^This browser could not give the page the memory that large\\.hex " +
                    "\\(\\d+ MiB\\) needs\\."));
                assert.equal(await capped.locator("#save").count(), 0);
            } finally {
                await small.close();
            }
        });

        test("the page asked for nothing but its own files and logged no error", () => {
            assert.deepEqual(seen.foreign, []);
            assert.deepEqual(seen.errors, []);
        });
    });
}
