// The page's only graphics besides text glyphs: four line icons on a 24-unit square.

export type IconType = 'shield' | 'game' | 'box' | 'refresh';

const PATHS: Record<string, string> = {
  shield: 'M12 3l8 3v6c0 5-8 9-8 9s-8-4-8-9V6z M8 12l3 3 5-6',
  game: 'M3 5h18v12H3z M8 21h8 M12 17v4',
  box: 'M3 7l9-4 9 4v11l-9 4-9-4z M3 7l9 4 9-4 M12 11v11',
};
const CIRCLING_ARROWS = 'M20 7v5h-5 M4 17v-5h5 M5 7a8 8 0 0 1 13-2l2 3 M4 16l2 3a8 8 0 0 0 13-2';

export function iconPath(type: string): string {
  return Object.prototype.hasOwnProperty.call(PATHS, type) ? PATHS[type] : CIRCLING_ARROWS;
}

export function Icon({ type }: { type: IconType }) {
  return (
    <svg
      class="icon"
      width="22"
      height="22"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      aria-hidden="true"
      focusable="false"
    >
      <path d={iconPath(type)} />
    </svg>
  );
}
