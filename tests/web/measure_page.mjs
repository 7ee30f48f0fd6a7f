// Measures the page in headless Chromium, for the figures in the README: the largest Blob the
// browser holds (what bounds a result that can be saved), and for 200 MB and 256 MiB inputs the
// time from picking the file to its result beside the native program's time for the same file,
// and the longest task on the page's own thread meanwhile. Run by hand, after the test and web
// workflows:
//
//   node tests/web/measure_page.mjs
//
// with the same BRISOL_SITE, BRISOL_NATIVE and CHROMIUM as page_test.mjs.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { chromium } from "playwright-core";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const site = path.resolve(process.env.BRISOL_SITE ?? path.join(source, "build/web/site"));
const native = path.resolve(process.env.BRISOL_NATIVE ?? path.join(source, "build/test/brisol"));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "brisol-measure-"));
const mebibyte = 1048576;

const launchOptions = {
    executablePath: process.env.CHROMIUM ??
        spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).stdout.trim(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
};

// Whether a worker's Blob of `size` bytes can be read back, in a fresh tab.
async function blobIsHeld(context, size) {
    const page = await context.newPage();
    await page.goto(pathToFileURL(path.join(site, "index.html")).href);
    const held = await page.evaluate(async (size) => {
        const code = "onmessage = async ({ data: size }) => { const blob = new Blob(" +
            "[new Uint8Array(size).fill(65)]); try { await blob.slice(size - 1).arrayBuffer(); " +
            "postMessage(true); } catch (error) { postMessage(false); } };";
        const worker = new Worker(URL.createObjectURL(new Blob([code])));
        return new Promise((resolve) => {
            worker.onmessage = ({ data }) => resolve(data);
            worker.postMessage(size);
        });
    }, size);
    await page.close();
    return held;
}

// The largest size in [low, high) held, where low is held and high is not.
async function largestHeld(context, low, high) {
    while (high - low > 1) {
        const middle = Math.floor((low + high) / 2);
        if (await blobIsHeld(context, middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

function recordsOfSize(size) {
    const line = Buffer.from(":10000000000102030405060708090A0B0C0D0E0F00\r\n");
    const text = Buffer.alloc(size);
    for (let at = 0; at < size; at += line.length) {
        line.copy(text, at, 0, Math.min(line.length, size - at));
    }
    return text;
}

function nativeSeconds(file) {
    const folder = fs.mkdtempSync(path.join(scratch, "native-"));
    const start = process.hrtime.bigint();
    const run = spawnSync(native, [file, path.join(folder, "out.hex")]);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    fs.rmSync(folder, { recursive: true });
    if (run.status !== 0) {
        throw new Error(`${native} failed on ${file}`);
    }
    return seconds;
}

// Seconds from picking the file to its result, and the longest task on the page's thread.
async function pageRun(context, file) {
    const page = await context.newPage();
    await page.addInitScript(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries()))
            .observe({ type: "longtask", buffered: true });
    });
    await page.goto(pathToFileURL(path.join(site, "index.html")).href);
    const picked = await page.evaluate(() => performance.now());
    await page.setInputFiles("#input-file", file);
    await page.waitForSelector('#results[aria-busy="false"]', { timeout: 120000 });
    const { done, longest } = await page.evaluate((picked) => ({
        done: performance.now(),
        longest: Math.max(0, ...window.longTasks.filter((task) => task.startTime >= picked)
                                                  .map((task) => task.duration)),
    }), picked);
    await page.close();
    return { seconds: (done - picked) / 1000, longest };
}

try {
    const incognito = await chromium.launch(launchOptions);
    const privateLimit = await largestHeld(await incognito.newContext(), 400 * mebibyte,
                                           600 * mebibyte);
    await incognito.close();
    console.log(`largest Blob, private window: ${privateLimit} bytes`);

    const context = await chromium.launchPersistentContext(path.join(scratch, "profile"),
                                                           launchOptions);
    // Chromium works out how much Blob data it may keep on disk a few seconds after it starts.
    await new Promise((resolve) => setTimeout(resolve, 10000));
    for (const size of [1024, 2000].map((count) => count * mebibyte)) {
        console.log(`Blob of ${size} bytes, ordinary profile: ` +
                    `${(await blobIsHeld(context, size)) ? "held" : "not held"}`);
    }
    for (const [label, size] of [["200 MB", 200e6], ["256 MiB", 256 * mebibyte]]) {
        const file = path.join(scratch, "records.hex");
        fs.writeFileSync(file, recordsOfSize(size));
        const nativeTime = Math.min(...[1, 2, 3].map(() => nativeSeconds(file)));
        const runs = [];
        for (let run = 0; run < 3; ++run) {
            runs.push(await pageRun(context, file));
        }
        const best = Math.min(...runs.map((run) => run.seconds));
        const longest = Math.max(...runs.map((run) => run.longest));
        console.log(`${label}: pick to result ${runs.map((run) => run.seconds.toFixed(2))
            .join(", ")} s, native ${nativeTime.toFixed(2)} s (page/native ` +
            `${(best / nativeTime).toFixed(1)}); longest task on the page's thread ` +
            `${longest.toFixed(0)} ms`);
    }
    await context.close();
} finally {
    fs.rmSync(scratch, { recursive: true, force: true });
}
