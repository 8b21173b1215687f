// Drawing of the stream and the sidebar list from the page state, in the real page, with pieces
// arriving as "chat:event" events from the back end's event path.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { exposeModules, launchBrowser, nextFrames, openPage, startHost } from "../harness.mjs";
import { conversation, longConversation, message, sampleConversation, toolCall } from "../fixtures.mjs";

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// A page whose state the test sets. The start-up's own outcome does not matter here. Where it
// failed (on a build without the conversation store) it neither subscribed to the back end's
// events nor drew without a banner; the test subscribes as it would have and takes the banner away.
async function withStatePage(options, body) {
  const opened = await openPage(browser, host, options);
  try {
    await exposeModules(opened.page);
    await opened.page.evaluate((startedUp) => {
      if (!startedUp) {
        window.__app.subscribeEvents(window.halvern);
        document.querySelector("body > .banner")?.remove();
      }
      window.__setState = (patch) => {
        Object.assign(window.__app.pageState, patch);
        window.__app.redrawStream();
      };
      // What a rebuild from scratch draws for a state, written out from the drawing rules.
      window.__rebuild = (state) => {
        const make = (tag, className, text) => {
          const node = document.createElement(tag);
          if (className) node.className = className;
          if (text !== undefined) node.textContent = text;
          return node;
        };
        const box = document.createElement("div");
        for (const stored of state.conversation?.messages ?? []) {
          if (stored.role === "tool") continue;
          if (stored.role === "assistant" && !/\S/.test(stored.content) && !stored.tool_calls?.length) continue;
          box.append(window.__render.renderMessage(stored));
        }
        if (state.pending) {
          const block = make("div", "msg msg--assistant");
          block.append(make("div", "msg__who", "Tirro"));
          if (state.pending.thinking) {
            const section = make("details", "thinking");
            section.open = true;
            section.append(make("summary", null, "Thinking"), make("div", "thinking__body", state.pending.thinking));
            block.append(section);
          }
          const body = make("div", "msg__body cursor");
          body.innerHTML = window.__markdown.renderMarkdown(state.pending.text);
          block.append(body);
          box.append(block);
        }
        if (state.error) {
          const block = make("div", "msg msg--assistant");
          block.append(make("div", "msg__who", "Error"), make("div", "err", state.error));
          box.append(block);
        }
        return box.innerHTML;
      };
      window.__matchesRebuild = () => document.getElementById("stream").innerHTML === window.__rebuild(window.__app.pageState);
    }, opened.ready.ok);
    await body(opened.page);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.context.close();
  }
}

const chat = (streamId, type, fields = {}) => ({ event: "chat:event", payload: { stream_id: streamId, type, ...fields } });

// Starts following a stream as the controller's turn start does.
function followStream(page, streamId) {
  return page.evaluate((id) => {
    Object.assign(window.__app.pageState, { streaming: true, streamId: id, pending: { text: "", thinking: "" }, error: null });
    window.__app.redrawStream();
  }, streamId);
}

function pendingTextIs(page, text) {
  return page.waitForFunction((want) => window.__app.pageState.pending?.text === want, text);
}

test("one stored message and one tool card draw to exact markup", async () => {
  await withStatePage({}, async (page) => {
    const drawn = await page.evaluate((messages) => messages.map((stored) => window.__render.renderMessage(stored).outerHTML), [
      message("user", "<b>hi</b> **not bold**\n  there"),
      message("assistant", "**b** & `c`", { thinking: "why\nnot" }),
      message("assistant", "  \n", { thinking: "", tool_calls: [toolCall("read_file", { path: "a" }, "<out>"), toolCall("run_command", {}, "", false)] }),
      message("system", "said"),
    ]);
    assert.deepEqual(drawn, [
      '<div class="msg msg--user"><div class="msg__who">You</div><div class="msg__body">&lt;b&gt;hi&lt;/b&gt; **not bold**\n  there</div></div>',
      '<div class="msg msg--assistant"><div class="msg__who">Tirro</div><details class="thinking"><summary>Thinking</summary>' +
        '<div class="thinking__body">why\nnot</div></details><div class="msg__body"><p><strong>b</strong> &amp; <code>c</code></p></div></div>',
      '<div class="msg msg--assistant"><div class="msg__who">Tirro</div>' +
        '<div class="tool"><div class="tool__head"><span class="tool__name">read_file</span><span class="badge badge--ok">ok</span></div>' +
        '<pre class="tool__args">{"path":"a"}</pre><pre class="tool__out">&lt;out&gt;</pre></div>' +
        '<div class="tool"><div class="tool__head"><span class="tool__name">run_command</span><span class="badge badge--err">failed</span></div>' +
        '<pre class="tool__args">{}</pre><pre class="tool__out"></pre></div></div>',
      '<div class="msg msg--assistant"><div class="msg__who">Tirro</div><div class="msg__body"><p>said</p></div></div>',
    ]);
  });
});

test("the stream shows user and assistant messages and leaves out tool results and blank answers", async () => {
  await withStatePage({}, async (page) => {
    const sample = sampleConversation();
    sample.messages.push(message("assistant", " \n\t"), message("tool", "Tool results: hidden"));
    await page.evaluate((current) => window.__setState({ conversation: current, settings: { model: "gpt-test" } }), sample);
    const drawn = await page.evaluate(() => ({
      who: [...document.querySelectorAll("#stream > .msg > .msg__who")].map((node) => node.textContent),
      roles: [...document.querySelectorAll("#stream > .msg")].map((node) => node.className),
      toolOnly: [...document.querySelectorAll("#stream > .msg")][3].innerHTML.includes("msg__body"),
      cards: [...document.querySelectorAll("#stream .tool")].map((card) => [card.querySelector(".tool__name").textContent, card.querySelector(".badge").textContent]),
      closedThinking: [...document.querySelectorAll("#stream details.thinking")].map((section) => section.open),
      emptyHidden: document.getElementById("empty").hidden,
      title: document.getElementById("conv-title").textContent,
      chip: document.getElementById("model-chip").textContent,
    }));
    assert.deepEqual(drawn, {
      who: ["You", "Tirro", "You", "Tirro", "Tirro"],
      roles: ["msg msg--user", "msg msg--assistant", "msg msg--user", "msg msg--assistant", "msg msg--assistant"],
      toolOnly: false,
      cards: [["read_file", "ok"], ["run_command", "failed"]],
      closedThinking: [false],
      emptyHidden: true,
      title: "Parse an nginx log line",
      chip: "gpt-test",
    });
    assert.ok(await page.evaluate(() => window.__matchesRebuild()));
  });
});

test("the pending answer, the notice and the empty state", async () => {
  await withStatePage({}, async (page) => {
    const onlyTool = conversation("Only a tool message", [message("tool", "Tool results:")]);
    const blank = conversation("Blank", []);
    // [name, state, expected: empty shown, who-labels, last block's markup]
    const cases = [
      ["nothing yet", { conversation: blank, pending: null, error: null }, true, [], null],
      ["empty pending answer still shows the cursor", { conversation: blank, pending: { text: "", thinking: "" }, error: null }, false, ["Tirro"],
        '<div class="msg__who">Tirro</div><div class="msg__body cursor"></div>'],
      ["pending thinking is open, text is Markdown", { conversation: blank, pending: { text: "**a**\n- b", thinking: "hm <i>" }, error: null }, false, ["Tirro"],
        '<div class="msg__who">Tirro</div><details class="thinking" open=""><summary>Thinking</summary><div class="thinking__body">hm &lt;i&gt;</div></details>' +
        '<div class="msg__body cursor"><p><strong>a</strong></p>\n<ul>\n<li>b</li>\n</ul></div>'],
      ["notice alone", { conversation: blank, pending: null, error: "Stopped.\n<b>x</b>" }, false, ["Error"],
        '<div class="msg__who">Error</div><div class="err">Stopped.\n&lt;b&gt;x&lt;/b&gt;</div>'],
      ["notice after the pending answer", { conversation: blank, pending: { text: "x", thinking: "" }, error: "boom" }, false, ["Tirro", "Error"],
        '<div class="msg__who">Error</div><div class="err">boom</div>'],
      ["a hidden tool message still counts as a message", { conversation: onlyTool, pending: null, error: null }, false, [], null],
    ];
    for (const [name, state, emptyShown, who, lastBlock] of cases) {
      await page.evaluate((patch) => window.__setState(patch), state);
      const drawn = await page.evaluate(() => ({
        emptyShown: !document.getElementById("empty").hidden && getComputedStyle(document.getElementById("empty")).display !== "none",
        who: [...document.querySelectorAll("#stream > .msg > .msg__who")].map((node) => node.textContent),
        lastBlock: document.querySelector("#stream > .msg:last-child")?.innerHTML ?? null,
      }));
      assert.deepEqual(drawn, { emptyShown, who, lastBlock }, name);
      assert.ok(await page.evaluate(() => window.__matchesRebuild()), name);
    }
    await page.evaluate(() => window.__setState({ pending: { text: "typing", thinking: "" }, error: null }));
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#stream .cursor"), "::after").content), '"▍"');
  });
});

test("every redraw leaves the stream exactly as a rebuild from scratch", async () => {
  await withStatePage({}, async (page) => {
    const start = sampleConversation("Redraws");
    await page.evaluate((current) => window.__setState({ conversation: current }), start);
    await followStream(page, "s-1");
    const pieces = [
      chat("s-1", "thinking", { text: "Let me think" }), chat("s-1", "thinking", { text: " about it." }),
      chat("s-1", "delta", { text: "# Title\nSome **bold" }), chat("s-1", "delta", { text: "** text\n- one\n- tw" }),
      chat("s-1", "delta", { text: "o\n```py\nx = 1" }), chat("s-1", "delta", { text: "\n```\n*a **b* c** `d" }),
      chat("s-1", "tool_call", { id: "c1", name: "read_file", arguments: "{}" }), chat("s-1", "usage", { input_tokens: 3 }),
      chat("s-1", "delta", { text: "`\r\n[l](https://a.b) <script>" }),
    ];
    let expected = "";
    for (const piece of pieces) {
      await host.emit([piece]);
      if (piece.payload.type === "delta") expected += piece.payload.text;
      await page.waitForFunction((count) => window.__halvernShim.deliveredAt.reduce((sum, batch) => sum + batch.count, 0) >= count,
        pieces.indexOf(piece) + 1);
      await nextFrames(page);
      assert.ok(await page.evaluate(() => window.__matchesRebuild()), `after ${JSON.stringify(piece.payload)}`);
    }
    assert.equal(await page.evaluate(() => window.__app.pageState.pending.text), expected);
    assert.deepEqual(await page.evaluate(() => window.__app.pageState.queuedTools), [{ id: "c1", name: "read_file", arguments: "{}" }]);

    // Changes the controller makes between pieces: a stored answer, a notice, another conversation.
    const steps = [
      () => {
        const state = window.__app.pageState;
        state.conversation.messages.push({ role: "assistant", content: state.pending.text, created_at: "" });
        state.pending = null;
      },
      () => { window.__app.pageState.error = "Could not start: no route"; },
      () => {
        const state = window.__app.pageState;
        state.conversation.messages[1].content += "\nedited";
        state.error = null;
      },
      () => { window.__app.pageState.conversation.messages[3].tool_calls[0].output = "changed output"; },
      () => { window.__app.pageState.conversation.messages.splice(0, 2); },
      () => {
        const state = window.__app.pageState;
        state.conversation = { ...state.conversation, messages: [...state.conversation.messages].reverse() };
      },
      () => { window.__app.pageState.conversation.messages.push(window.__app.pageState.conversation.messages[0]); },
      () => { window.__app.pageState.conversation = null; },
    ];
    for (const [index, step] of steps.entries()) {
      await page.evaluate(step);
      await page.evaluate(() => window.__app.redrawStream());
      assert.ok(await page.evaluate(() => window.__matchesRebuild()), `step ${index}`);
    }
  });
});

test("streamed pieces are drawn once per frame and stored messages are left alone", async () => {
  await withStatePage({}, async (page) => {
    await page.evaluate((current) => window.__setState({ conversation: current }), longConversation(60));
    await followStream(page, "s-2");
    await page.evaluate(() => {
      const stored = [...document.querySelectorAll("#stream > .msg")].slice(0, -1);
      stored.forEach((node, index) => { node.__mark = index; });
      window.__stored = stored;
      window.__redraws = 0;
      window.__touchedStored = 0;
      new MutationObserver((records) => {
        window.__redraws += 1;
        window.__touchedStored += records.filter((record) => stored.some((node) => node.contains(record.target))).length;
      }).observe(document.getElementById("stream"), { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const pieces = Array.from({ length: 300 }, (_, index) => chat("s-2", "delta", { text: index % 25 === 24 ? `w${index}\n` : `w${index} ` }));
    await host.emit(pieces);
    const text = pieces.map((piece) => piece.payload.text).join("");
    await pendingTextIs(page, text);
    await nextFrames(page);
    const seen = await page.evaluate(() => ({
      redraws: window.__redraws,
      touchedStored: window.__touchedStored,
      sameNodes: window.__stored.every((node, index) => node.__mark === index && node.isConnected),
      batches: window.__halvernShim.deliveredAt.length,
      matches: window.__matchesRebuild(),
    }));
    assert.equal(seen.touchedStored, 0);
    assert.ok(seen.sameNodes);
    assert.ok(seen.matches);
    // One redraw per delivered batch at most, never one per piece.
    assert.ok(seen.redraws <= seen.batches + 1 && seen.redraws < 20, JSON.stringify(seen));
  });
});

test("events of any other stream, or with no stream followed, change nothing", async () => {
  await withStatePage({}, async (page) => {
    await page.evaluate((current) => window.__setState({ conversation: current, pending: null }), conversation("Quiet", []));
    await host.emit([chat("s-old", "delta", { text: "stray" }), chat("s-old", "error", { message: "late" })]);
    await page.waitForFunction(() => window.__halvernShim.deliveredAt.length >= 1);
    await nextFrames(page);
    assert.deepEqual(await page.evaluate(() => [window.__app.pageState.pending, window.__app.pageState.error, document.getElementById("stream").childElementCount]), [null, null, 0]);

    await followStream(page, "s-new");
    await host.emit([chat("s-old", "delta", { text: "stray" }), chat("s-new", "delta", { text: "mine" }), chat("s-new-2", "delta", { text: "near" })]);
    await pendingTextIs(page, "mine");
    await host.emit([chat("s-new", "error", { message: "The model went away." })]);
    await page.waitForFunction(() => window.__app.pageState.streamId === null);
    const after = await page.evaluate(() => ({
      pending: window.__app.pageState.pending,
      error: window.__app.pageState.error,
      streaming: window.__app.pageState.streaming,
      notice: document.querySelector("#stream .err")?.textContent,
      stopHidden: document.getElementById("stop-btn").hidden,
      sendEnabled: !document.getElementById("send").disabled,
    }));
    assert.deepEqual(after, { pending: null, error: "The model went away.", streaming: false, notice: "The model went away.", stopHidden: true, sendEnabled: true });
  });
});

test("streaming follows the bottom within 160 px and leaves a reader further up alone", async () => {
  await withStatePage({ viewport: { width: 1180, height: 700 } }, async (page) => {
    for (const [distance, follows] of [[100, true], [200, false], [159, true], [161, false]]) {
      await page.evaluate((current) => window.__setState({ conversation: current, pending: null, streamId: null }), longConversation(30));
      await followStream(page, `scroll-${distance}`);
      await page.evaluate(() => window.__render.scrollToBottom(true));
      // Messages out of view take their real size once drawn; let that settle before measuring.
      const placeReader = (away) => page.evaluate((gap) => {
        const stream = document.getElementById("stream");
        stream.scrollTop = stream.scrollHeight - stream.clientHeight - gap;
      }, away);
      await placeReader(distance);
      await nextFrames(page);
      await placeReader(distance);
      await nextFrames(page);
      // What the reader sees: the message in the middle of the view and where it stands.
      const view = () => page.evaluate(() => {
        const stream = document.getElementById("stream");
        const box = stream.getBoundingClientRect();
        const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2).closest(".msg");
        seen.__seen = true;
        return { distance: stream.scrollHeight - stream.clientHeight - stream.scrollTop, top: seen.getBoundingClientRect().top };
      });
      const before = await view();
      assert.ok(Math.abs(before.distance - distance) < 1, JSON.stringify(before));
      const text = "More text arrives.\n".repeat(8);
      await host.emit([chat(`scroll-${distance}`, "delta", { text })]);
      await pendingTextIs(page, text);
      await nextFrames(page);
      const after = await page.evaluate(() => {
        const stream = document.getElementById("stream");
        return {
          distance: stream.scrollHeight - stream.clientHeight - stream.scrollTop,
          top: [...document.querySelectorAll("#stream > .msg")].find((node) => node.__seen).getBoundingClientRect().top,
        };
      });
      if (follows) assert.ok(after.distance < 1, `${distance}: ${JSON.stringify(after)}`);
      else assert.deepEqual([Math.round(after.top), after.distance > distance + 100], [Math.round(before.top), true], `${distance}: ${JSON.stringify({ before, after })}`);
    }
    // A forced scroll always reaches the bottom.
    await page.evaluate(() => {
      const stream = document.getElementById("stream");
      stream.scrollTop = 0;
      window.__render.scrollToBottom(true);
    });
    assert.ok(await page.evaluate(() => {
      const stream = document.getElementById("stream");
      return stream.scrollHeight - stream.clientHeight - stream.scrollTop < 1;
    }));
  });
});

test("opening at the end follows the end as layout moves it, and leaves the reader alone", async () => {
  await withStatePage({ viewport: { width: 1180, height: 700 } }, async (page) => {
    // Each case jumps to the end of a long conversation ending in a block whose height the case
    // changes frame by frame, as messages do when they get their real size, then waits 40 frames.
    const settle = (steps) => page.evaluate(async (script) => {
      const stream = document.getElementById("stream");
      const block = document.createElement("div");
      block.style.height = "1500px";
      window.__render.appendToStream(block);
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      window.__render.jumpToBottom();
      for (const step of script) {
        await frame();
        if (step.height) block.style.height = `${step.height}px`;
        if (step.scrollTop !== undefined) stream.scrollTop = step.scrollTop;
        if (step.growOnWheel) stream.addEventListener("wheel", () => { block.style.height = "3000px"; }, { once: true });
      }
      for (let index = 0; index < 40; index += 1) await frame();
      return { distance: stream.scrollHeight - stream.clientHeight - stream.scrollTop, top: stream.scrollTop };
    }, steps);
    const cases = [
      // The end turns out shorter (the position is pulled up to the new end), then taller.
      { name: "shrinks then grows", steps: [{ height: 100 }, { height: 3000 }], atEnd: true },
      { name: "grows twice", steps: [{ height: 2500 }, {}, { height: 4000 }], atEnd: true },
      // The reader moves up while the height stays the same.
      { name: "reader scrolls to the top", steps: [{}, { scrollTop: 0 }, { height: 3000 }], atEnd: false },
    ];
    for (const { name, steps, atEnd } of cases) {
      await page.evaluate((current) => window.__setState({ conversation: current, pending: null, streamId: null }), longConversation(30));
      const result = await settle(steps);
      if (atEnd) assert.ok(result.distance < 1, `${name}: ${JSON.stringify(result)}`);
      else assert.ok(result.top < 1 && result.distance > 1000, `${name}: ${JSON.stringify(result)}`);
    }

    // A wheel turned while the end moves in the same frame: only the input tells the reader apart.
    await page.evaluate((current) => window.__setState({ conversation: current, pending: null, streamId: null }), longConversation(30));
    const box = await page.locator("#stream").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const settled = settle([{ growOnWheel: true }]);
    await page.mouse.wheel(0, -600);
    const result = await settled;
    assert.ok(result.distance > 1000, `wheel: ${JSON.stringify(result)}`);
  });
});

test("the sidebar list draws one row per conversation, marking the current one", async () => {
  await withStatePage({}, async (page) => {
    const list = [conversation("First <b>one</b>", []), conversation("Second “quoted”", []), conversation("x".repeat(90), [])];
    await page.evaluate((conversations) => {
      Object.assign(window.__app.pageState, { conversations, conversation: conversations[1] });
      window.__app.redrawList();
    }, list);
    const rows = await page.$$eval("#conv-list > .conv-row", (nodes) => nodes.map((row) => ({
      className: row.className,
      children: [...row.children].map((child) => [child.tagName, child.className, child.textContent, child.title, child.getAttribute("aria-label")]),
    })));
    assert.deepEqual(rows, list.map((entry, index) => ({
      className: index === 1 ? "conv-row is-active" : "conv-row",
      children: [
        ["BUTTON", "conv", entry.title, entry.title, null],
        ["BUTTON", "conv__delete", "×", `Delete “${entry.title}”`, `Delete conversation: ${entry.title}`],
      ],
    })));
    const looks = await page.evaluate(() => {
      const rows = [...document.querySelectorAll(".conv-row")];
      const style = (node) => getComputedStyle(node);
      return {
        active: [style(rows[1]).backgroundColor, style(rows[1]).boxShadow !== "none", style(rows[1]).color],
        title: [style(rows[2].firstChild).fontSize, style(rows[2].firstChild).textOverflow, style(rows[2].firstChild).whiteSpace,
          rows[2].firstChild.scrollWidth > rows[2].firstChild.clientWidth],
        hiddenDelete: style(rows[0].lastChild).opacity,
        deleteBox: [rows[0].lastChild.offsetWidth, rows[0].lastChild.offsetHeight],
      };
    });
    assert.deepEqual(looks, {
      active: ["rgb(255, 255, 255)", true, "rgb(92, 61, 46)"],
      title: ["13.5px", "ellipsis", "nowrap", true],
      hiddenDelete: "0",
      deleteBox: [24, 24],
    });
    await page.hover("#conv-list > .conv-row:nth-child(1)");
    await page.hover("#conv-list > .conv-row:nth-child(1) > .conv__delete");
    await nextFrames(page);
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".conv-row .conv__delete")).opacity === "1",
      null, { timeout: 5000 }).catch(() => {});
    assert.deepEqual(await page.evaluate(() => {
      const button = document.querySelector(".conv-row .conv__delete");
      return [getComputedStyle(button).opacity, getComputedStyle(button).color];
    }), ["1", "rgb(180, 103, 90)"]);
    await page.focus("#conv-list > .conv-row:nth-child(3) > .conv__delete");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    // The button fades in over a transition; on a loaded machine that takes more than a few frames.
    await page.waitForFunction(() => getComputedStyle(document.activeElement).opacity === "1", null, { timeout: 5000 })
      .catch(() => {});
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).opacity), "1");
  });
});

test("nothing the model or a stored file holds becomes markup anywhere it is drawn", async () => {
  await withStatePage({}, async (page) => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><b>b</b>';
    const hostile = conversation(evil, [
      message("user", evil),
      message("assistant", `${evil}\n# ${evil}\n- ${evil}\n\`\`\`\n${evil}\n\`\`\`\n[x](javascript:window.__pwned=3)`, {
        thinking: evil,
        tool_calls: [{ name: evil, arguments: evil, output: evil, ok: false }],
      }),
    ]);
    await page.evaluate((current) => {
      Object.assign(window.__app.pageState, { conversation: current, conversations: [current], pending: { text: current.messages[1].content, thinking: current.title }, error: current.title });
      window.__app.redrawList();
      window.__app.redrawStream();
    }, hostile);
    await page.waitForTimeout(200);
    const found = await page.evaluate(() => ({
      elements: document.querySelectorAll("#app img, #app script, #app b, #app iframe").length,
      links: [...document.querySelectorAll("#app a")].length,
      pwned: window.__pwned ?? null,
      title: document.getElementById("conv-title").textContent,
    }));
    assert.deepEqual(found, { elements: 0, links: 0, pwned: null, title: evil });
  });
});
