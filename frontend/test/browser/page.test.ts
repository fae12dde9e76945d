// The built page in a real browser: layout at the window widths, the dialog's states,
// accessibility, keyboard, motion. Screenshots land in test-results/ for review.
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { baseState, playing, signedIn, updating } from '../fixtures';
import { axeSource, launch, openPage, screenshot, serveDist, setState } from './harness';

let origin = '';
let context: BrowserContext;
let closeServer: () => Promise<void>;
let closeBrowser: () => Promise<void>;
let page: Page | undefined;

beforeAll(async () => {
  const server = await serveDist();
  origin = server.origin;
  closeServer = server.close;
  const browser = await launch();
  context = browser.context;
  closeBrowser = browser.close;
});

afterAll(async () => {
  await closeBrowser?.();
  await closeServer?.();
});

afterEach(async () => {
  await page?.close();
  page = undefined;
});

async function open(state: object, width = 1060, height = 780): Promise<Page> {
  page = await openPage(context, origin, state);
  await page.setViewportSize({ width, height });
  return page;
}

const DOWNLOADING = updating('downloading', { updateDownloaded: 13_107_200, updateTotal: 50_331_648 });

describe('layout', () => {
  it('draws the wide layout at 1060 x 780', async () => {
    const p = await open(playing());
    await p.getByText('톨베라 온라인', { exact: true }).first().waitFor();
    await screenshot(p, 'page-1060x780');
    await screenshot(p, 'page-1060-full', true);
    const look = await p.evaluate(() => {
      const css = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      return {
        body: css('body').backgroundColor,
        sidebar: [css('.sidebar').width, css('.sidebar').backgroundColor, css('.sidebar').position],
        mainLeft: document.querySelector('main')!.getBoundingClientRect().left,
        primary: css('.btn.ghost').borderColor,
        pill: [css('.pill').color, css('.pill').backgroundColor],
        strip: [css('.strip').backgroundColor, css('.strip-small').display],
        card: [css('.card').backgroundColor, css('.card').paddingTop, css('.card').borderRadius],
        tile: [css('.tile.filled').backgroundColor, css('.tile.filled').borderStyle, css('.tile:not(.filled)').borderStyle],
        font: css('html').fontFamily,
      };
    });
    expect(look).toEqual({
      body: 'rgb(16, 24, 25)',
      sidebar: ['220px', 'rgb(18, 29, 30)', 'fixed'],
      mainLeft: 220,
      primary: 'rgb(64, 84, 79)',
      pill: ['rgb(159, 234, 196)', 'rgb(28, 58, 48)'],
      strip: ['rgb(23, 41, 37)', 'block'],
      card: ['rgb(24, 35, 37)', '22px', '13px'],
      tile: ['rgb(33, 56, 45)', 'solid', 'dashed'],
      font: '"Segoe UI", "Malgun Gothic", sans-serif',
    });
    // Six tiles for the first game, three for the second; the two cards share one row.
    expect(await p.locator('section.game').nth(0).locator('li').count()).toBe(6);
    expect(await p.locator('section.game').nth(1).locator('li').count()).toBe(3);
    const [game, play] = await p.locator('.card-row > .card').evaluateAll((els) => els.map((e) => e.getBoundingClientRect()));
    expect(game.top).toBe(play.top);
    expect(Math.abs(game.width - play.width)).toBeLessThan(1);
  });

  // The narrow layout starts at 850 px and not a pixel earlier.
  it.each([
    { width: 851, sidebar: '220px', main: 220, padding: '22px', small: 'block', gap: '20px' },
    { width: 850, sidebar: '175px', main: 175, padding: '18px', small: 'none', gap: '12px' },
  ])('lays out $width px wide', async ({ width, sidebar, main, padding, small, gap }) => {
    const p = await open(baseState(), width);
    await p.getByRole('button', { name: '네이버로 로그인' }).waitFor();
    await screenshot(p, `page-${width}x780`);
    const got = await p.evaluate(() => {
      const css = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      return {
        sidebar: css('.sidebar').width,
        main: document.querySelector('main')!.getBoundingClientRect().left,
        padding: css('.card').paddingTop,
        small: css('.strip-small').display,
        gap: css('.card-row').columnGap,
      };
    });
    expect(got).toEqual({ sidebar, main, padding, small, gap });
  });

  it('puts a wrapped sign-in button under the account text in a narrow window', async () => {
    const p = await open(baseState(), 600);
    const button = p.getByRole('button', { name: '네이버로 로그인' });
    await button.waitFor();
    await screenshot(p, 'page-600x780');
    const [text, btn] = await Promise.all([
      p.locator('.account-text').evaluate((e) => e.getBoundingClientRect()),
      button.evaluate((e) => e.getBoundingClientRect()),
    ]);
    expect(btn.top).toBeGreaterThanOrEqual(text.bottom);
    expect(Math.round(btn.left)).toBe(Math.round(text.left));
  });
});

describe('update dialog', () => {
  it('shows a download with percent and sizes, and refuses Escape', async () => {
    const p = await open(DOWNLOADING);
    const dialog = p.getByRole('dialog', { name: '업데이트를 다운로드합니다' });
    await dialog.waitFor();
    const bar = p.getByRole('progressbar', { name: '업데이트 다운로드 진행률' });
    expect(await bar.getAttribute('aria-valuenow')).toBe('26');
    expect(await p.locator('.meter-labels').innerText()).toMatch(/^12\.5 \/ 48\.0 MB\s+26%$/);
    await p.waitForFunction(() => document.querySelector('.fill')!.getBoundingClientRect().width > 0);
    await p.waitForTimeout(300); // let the fill's short transition finish before the picture
    await screenshot(p, 'dialog-downloading');
    expect(await p.evaluate(() => document.activeElement?.tagName)).toBe('DIALOG');
    await p.keyboard.press('Escape');
    await p.keyboard.press('Escape');
    await p.waitForTimeout(300);
    expect(await p.evaluate(() => document.querySelector('dialog')!.open)).toBe(true);
    expect(await p.getByRole('button', { name: '닫기' }).count()).toBe(0);
  });

  it('shows the restart with an indeterminate bar and the last step current', async () => {
    const p = await open(updating('restarting', { update: '새 버전으로 다시 시작합니다' }));
    await p.getByRole('dialog', { name: '곧 다시 시작합니다' }).waitFor();
    const bar = p.getByRole('progressbar', { name: '곧 다시 시작합니다' });
    expect(await bar.getAttribute('aria-valuenow')).toBeNull();
    expect(await p.locator('.meter-labels').innerText()).toBe('프로그램이 자동으로 다시 열립니다');
    const steps = await p.locator('.steps li').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.step-mark')!.textContent, e.getAttribute('aria-current')]),
    );
    expect(steps).toEqual([['✓', null], ['✓', null], ['✓', null], ['4', 'step']]);
    await p.emulateMedia({ reducedMotion: 'reduce' }); // a still picture of the shimmer
    await screenshot(p, 'dialog-restarting');
  });

  it('shows an error with retry, closes on Escape and reopens on the next phase', async () => {
    const p = await open(updating('error', { update: '릴리스 서명을 확인하지 못했습니다', updateVersion: '' }));
    await p.getByRole('dialog', { name: '업데이트를 완료하지 못했어요' }).waitFor();
    await screenshot(p, 'dialog-error');
    await p.getByRole('button', { name: '다시 시도' }).click();
    await p.waitForFunction(() => (window as any).__mock.calls.includes('CheckUpdates'));
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.querySelector('dialog')!.open);
    await p.waitForTimeout(600); // several reads of the same phase keep it closed
    expect(await p.evaluate(() => document.querySelector('dialog')!.open)).toBe(false);
    await setState(p, updating('checking'));
    await p.getByRole('dialog', { name: '새 버전을 확인하고 있어요' }).waitFor();
  });
});

describe('accessibility and keyboard', () => {
  const serious = async (p: Page) => {
    await p.addScriptTag({ content: axeSource() });
    const result = await p.evaluate(async () => (window as any).axe.run(document));
    return (result.violations as { id: string; impact: string; nodes: unknown[] }[])
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) x${v.nodes.length}`);
  };

  it.each([
    { name: 'signed out', state: baseState(), marker: '네이버로 시작하세요' },
    { name: 'playing', state: playing(), marker: '아르데닉스' },
    { name: 'downloading', state: DOWNLOADING, marker: '업데이트를 다운로드합니다' },
    { name: 'error', state: updating('error'), marker: '업데이트를 완료하지 못했어요' },
  ])('has no serious axe violations: $name', async ({ state, marker }) => {
    const p = await open(state);
    await p.getByText(marker, { exact: true }).first().waitFor();
    expect(await serious(p)).toEqual([]);
  });

  it('tabs through every enabled button in order', async () => {
    const p = await open(playing());
    await p.getByRole('button', { name: '로그아웃' }).waitFor();
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      await p.keyboard.press('Tab');
      order.push(await p.evaluate(() => document.activeElement!.textContent!.trim()));
    }
    expect(order).toEqual(['다시 확인', '로그아웃', '새로고침']);
    const outline = await p.evaluate(() => {
      const s = getComputedStyle(document.activeElement!);
      return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
    });
    expect(outline).toEqual(['solid', '2px', 'rgb(164, 239, 208)', '3px']);
  });

  it('skips the disabled buttons of a signed-out page whose check still runs', async () => {
    const p = await open(baseState());
    await setState(p, { ...baseState(), updateChecked: false, update: '업데이트 확인 대기' }, '업데이트 확인 대기');
    await p.keyboard.press('Tab');
    expect(await p.evaluate(() => document.activeElement!.textContent)).toBe('다시 확인');
    await p.keyboard.press('Tab');
    expect(await p.evaluate(() => document.activeElement!.tagName)).not.toBe('BUTTON');
  });

  it('focuses an opened dialog, tabs to its button and closes a "latest" dialog with Escape', async () => {
    const p = await open(signedIn({ updatePhase: 'latest' }));
    await p.getByRole('dialog', { name: '최신 버전을 사용하고 있어요' }).waitFor();
    expect(await p.evaluate(() => document.activeElement!.tagName)).toBe('DIALOG');
    await p.keyboard.press('Tab');
    expect(await p.evaluate(() => document.activeElement!.textContent)).toBe('확인');
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.querySelector('dialog')!.open);
  });
});

describe('motion and idle cost', () => {
  it('animates the working dialog only when motion is welcome', async () => {
    const p = await open(updating('checking'));
    await p.getByRole('dialog').waitFor();
    const running = () => p.evaluate(() => document.getAnimations().map((a) => (a as CSSAnimation).animationName).sort());
    expect(await running()).toEqual(['glow', 'shimmer']);
    await p.emulateMedia({ reducedMotion: 'reduce' });
    expect(await running()).toEqual([]);
    expect(await p.evaluate(() => getComputedStyle(document.documentElement).scrollBehavior)).toBe('auto');
  });

  it('leaves the document untouched and runs no animation while the state stays the same', async () => {
    const p = await open(playing());
    await p.getByText('아르데닉스', { exact: true }).first().waitFor();
    const before = await p.evaluate(() => (window as any).__mock.calls.length);
    const mutations = await p.evaluate(
      () =>
        new Promise<number>((done) => {
          let count = 0;
          const observer = new MutationObserver((records) => (count += records.length));
          observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
          setTimeout(() => {
            observer.disconnect();
            done(count);
          }, 1200);
        }),
    );
    expect(mutations).toBe(0);
    expect(await p.evaluate(() => (window as any).__mock.calls.length)).toBeGreaterThan(before);
    expect(await p.evaluate(() => document.getAnimations().length)).toBe(0);
  });
});
