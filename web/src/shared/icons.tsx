// Small inline icons shared by the pages; all decorative.

export const Chevron = ({ class: className = "" }: { class?: string }) => (
  <svg class={`icon chevron ${className}`} width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <path d="M2 6.5 5 3.5l3 3" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" />
  </svg>
);

export const Close = () => (
  <svg class="icon" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <path d="M2 2l6 6M8 2 2 8" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" />
  </svg>
);
