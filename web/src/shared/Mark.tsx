interface Props {
  size?: number;
}

// The top-left bracket on the 100 x 100 grid: arms 14 thick, the top one to x 34.5, the left one to
// y 35; outer corner radius 16, inner corner radius 3, arm ends radius 3.5.
const BRACKET =
  "M0 16A16 16 0 0 1 16 0H31A3.5 3.5 0 0 1 34.5 3.5V10.5A3.5 3.5 0 0 1 31 14H17A3 3 0 0 0 14 17V31.5" +
  "A3.5 3.5 0 0 1 10.5 35H3.5A3.5 3.5 0 0 1 0 31.5Z";

/** The brand mark: four mirrored corner brackets in the text colour around a red dot. */
export function Mark({ size = 18 }: Props) {
  return (
    <svg width={size} height={size} viewBox="0 0 100 100" aria-hidden="true" focusable="false">
      <g fill="currentColor">
        <path d={BRACKET} />
        <path d={BRACKET} transform="matrix(-1 0 0 1 100 0)" />
        <path d={BRACKET} transform="matrix(1 0 0 -1 0 100)" />
        <path d={BRACKET} transform="matrix(-1 0 0 -1 100 100)" />
      </g>
      <circle cx="50" cy="50" r="20.2" fill="#F65344" />
    </svg>
  );
}
