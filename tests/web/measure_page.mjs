// Measures the page in headless Chromium, for the figures in doc/web.md: the largest Blob the
// browser holds (what bounds a result that can be saved), and for a 200 MB and a 256 MiB file
// of records and for the file with the largest result the time from picking the file to its
// result beside the native program's time for the same file, the longest task on the page's own
// thread meanwhile (from a trace), and the browser's memory at its peak (proportional set size,
// over all its processes, on Linux). Run by hand, after the test and web workflows:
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
        // In parts: one array of 2 GiB or more is more than a Blob takes in one piece.
        const code = "onmessage = async ({ data: size }) => { const parts = []; " +
            "for (let left = size; left > 0; left -= 2 ** 28) " +
            "parts.push(new Uint8Array(Math.min(left, 2 ** 28))); const blob = new Blob(parts); " +
            "try { await blob.slice(size - 1).arrayBuffer(); postMessage(true); } " +
            "catch (error) { postMessage(false); } };";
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

// Records of 255 data characters that are all line feeds: each is copied as CR LF, so the result
// is about twice the input, the most a file can grow.
function lineFeedRecords(size) {
    const record = Buffer.concat([Buffer.from(":FF000000"), Buffer.alloc(510, 0x0a),
                                  Buffer.from("00\n")]);
    const text = Buffer.alloc(size - size % record.length);
    for (let at = 0; at < text.length; at += record.length) {
        record.copy(text, at);
    }
    return text;
}

// The proportional set size of the processes started with `profile`, in bytes.
function browserMemory(profile) {
    let total = 0;
    for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
        try {
            if (!fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(profile)) {
                continue;
            }
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
            total += 1024 * Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1]);
        } catch (error) {
            // A process that has ended meanwhile.
        }
    }
    return total;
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

// The longest task of a page's main thread in a trace of it, in ms: the Long Tasks API names only
// those of 50 ms or more.
function longestTraced(trace) {
    const { traceEvents } = JSON.parse(fs.readFileSync(trace, "utf8"));
    const mainThreads = new Set(traceEvents
        .filter((event) => event.name === "thread_name" && event.args.name === "CrRendererMain")
        .map((event) => `${event.pid}:${event.tid}`));
    return Math.max(0, ...traceEvents
        .filter((event) => event.name === "ThreadControllerImpl::RunTask" && event.ph === "X" &&
                           mainThreads.has(`${event.pid}:${event.tid}`))
        .map((event) => event.dur / 1000));
}

// Seconds from picking the file to its result, the longest task on the page's thread, and the
// browser's memory at its peak.
async function pageRun(browser, context, profile, file, traced) {
    const page = await context.newPage();
    await page.addInitScript(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries()))
            .observe({ type: "longtask", buffered: true });
    });
    await page.goto(pathToFileURL(path.join(site, "index.html")).href);
    let peak = 0;
    const sampler = setInterval(() => {
        peak = Math.max(peak, browserMemory(profile));
    }, 50);
    const trace = traced ? path.join(scratch, "trace.json") : null;
    if (traced) {
        await browser.startTracing(page, { path: trace, categories: ["toplevel"] });
    }
    const picked = await page.evaluate(() => performance.now());
    await page.setInputFiles("#input-file", file);
    await page.waitForSelector('#results[aria-busy="false"]', { timeout: 120000 });
    clearInterval(sampler);
    if (traced) {
        await browser.stopTracing();
    }
    const { done, longest } = await page.evaluate((picked) => ({
        done: performance.now(),
        longest: Math.max(0, ...window.longTasks.filter((task) => task.startTime >= picked)
                                                  .map((task) => task.duration)),
    }), picked);
    const saved = await page.isVisible(".save");
    await page.close();
    return { seconds: (done - picked) / 1000, longest, task: traced ? longestTraced(trace) : 0, peak,
             saved };
}

try {
    // Chromium keeps at most 500 MiB of Blobs, in memory alone, until it has worked out its
    // limits, a few seconds after it starts once it has a moment: then 2 GiB in memory (on a
    // 64-bit desktop), and more on disk in an ordinary window.
    const incognito = await chromium.launch(launchOptions);
    const busyStart = await largestHeld(await incognito.newContext(), 400 * mebibyte,
                                        600 * mebibyte);
    console.log(`largest Blob held at the start: ${busyStart} bytes`);
    const later = await incognito.newContext();
    await new Promise((resolve) => setTimeout(resolve, 10000));
    for (const size of [600, 1024, 2047, 2049].map((count) => count * mebibyte)) {
        console.log(`Blob of ${size} bytes, later, in a private window: ` +
                    `${(await blobIsHeld(later, size)) ? "held" : "not held"}`);
    }
    await incognito.close();

    const profile = path.join(scratch, "profile");
    const context = await chromium.launchPersistentContext(profile, launchOptions);
    await new Promise((resolve) => setTimeout(resolve, 10000));
    for (const size of [2200, 3000].map((count) => count * mebibyte)) {
        console.log(`Blob of ${size} bytes, later, in an ordinary window: ` +
                    `${(await blobIsHeld(context, size)) ? "held" : "not held"}`);
    }
    const inputs = [
        ["200 MB of records", () => recordsOfSize(200e6)],
        ["256 MiB of records", () => recordsOfSize(256 * mebibyte)],
        ["255 MiB of line feeds in records", () => lineFeedRecords(255 * mebibyte)],
    ];
    for (const [label, make] of inputs) {
        const file = path.join(scratch, "input.hex");
        fs.writeFileSync(file, make());
        const nativeTime = Math.min(...[1, 2, 3].map(() => nativeSeconds(file)));
        // Three runs as they are, then one traced for its tasks, which tracing makes slower.
        const runs = [];
        for (let run = 0; run < 3; ++run) {
            runs.push(await pageRun(context.browser(), context, profile, file, false));
        }
        const { task } = await pageRun(context.browser(), context, profile, file, true);
        const best = Math.min(...runs.map((run) => run.seconds));
        const longest = Math.max(...runs.map((run) => run.longest));
        const peak = Math.max(...runs.map((run) => run.peak));
        console.log(`${label}: pick to result ${runs.map((run) => run.seconds.toFixed(2))
            .join(", ")} s, native ${nativeTime.toFixed(2)} s (page/native ` +
            `${(best / nativeTime).toFixed(1)}); longest task on the page's thread ` +
            `${task.toFixed(0)} ms (Long Tasks API: ` +
            `${longest === 0 ? "none of 50 ms" : `${longest.toFixed(0)} ms`}); browser at ` +
            `${(peak / 2 ** 30).toFixed(2)} GiB at its peak; ` +
            `${runs.every((run) => run.saved) ? "saved" : "not saved every time"}`);
    }
    await context.close();
} finally {
    fs.rmSync(scratch, { recursive: true, force: true });
}
